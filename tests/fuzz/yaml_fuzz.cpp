// parse_yaml on any bytes; every value it gives must survive the helper's
// writers: JSON text through both readers, and block YAML for objects.
// yaml-json's one-pass road must agree with parse_yaml and to_json_text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "base/unicode.h"
#include "model/yaml.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using qorvane::JsonValue;

using qorvane::fuzz::broken;

// Depth as the readers count it (a scalar is one level) and a cap on the
// written size: aliases can make a small input expand into a huge value.
struct Shape {
  size_t depth = 0;
  size_t bytes = 0;
  bool long_key = false;
};

// libyaml reads a key only when it ends within 1024 characters of its start.
size_t written_key_length(const std::string& key) {
  return qorvane::code_point_count(qorvane::quote_json_string(key));
}

// Sizes are those of the written forms (escapes, and the indentation of
// block YAML), so that the round trips below stay quick.
bool measure(const JsonValue& v, size_t level, Shape& shape, size_t byte_limit) {
  if (level > shape.depth) shape.depth = level;
  shape.bytes += 2 * level + (v.is_string() ? qorvane::quoted_json_length(v.as_string()) : 8);
  if (shape.bytes > byte_limit) return false;
  if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (!measure(e, level + 1, shape, byte_limit)) return false;
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) {
      shape.bytes += qorvane::quoted_json_length(k) + 4;
      if (written_key_length(k) > 1000) shape.long_key = true;
      if (!measure(e, level + 1, shape, byte_limit)) return false;
    }
  }
  return true;
}

bool bare(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// A bare key is refused on the way back when the reader resolves it to
// anything but that same text; the key is tried where the writer puts it.
bool key_refused(const std::string& key) {
  auto r = qorvane::parse_yaml(key + ": 0");
  if (!r.ok()) return true;
  return !(r->is_object() && r->size() == 1 && r->as_object().contains(key));
}

// Walks the keys that emit_yaml writes bare: keys of the object, of nested
// objects and of objects that are list items. Anything inside a nested list
// is written as JSON, with quoted keys. Alias copies share their objects, and
// their keys repeat: each object and each key is looked at once.
struct BareKeyCheck {
  std::unordered_set<const qorvane::JsonObject*> seen;
  std::unordered_map<std::string, bool> verdicts;

  bool refused(const std::string& key) {
    auto [it, fresh] = verdicts.try_emplace(key, false);
    if (fresh) it->second = key_refused(key);
    return it->second;
  }

  bool has_refused_bare_key(const qorvane::JsonObject& object) {
    if (!seen.insert(&object).second) return false;
    for (const auto& [k, e] : object) {
      if (bare(k) && refused(k)) return true;
      if (e.is_object() && has_refused_bare_key(e.as_object())) return true;
      if (e.is_array()) {
        for (const auto& item : e.as_array())
          if (item.is_object() && has_refused_bare_key(item.as_object())) return true;
      }
    }
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qorvane::parse_yaml(text);
  if (!parsed.ok()) {
    if (parsed.error().empty()) broken("empty failure text", std::string(text));
    // yaml-json's direct road must fail the same way.
    auto direct = qorvane::yaml_to_json_text(text);
    if (direct.ok() || direct.error() != parsed.error())
      broken("yaml_to_json_text differs on a failure",
             parsed.error() + "\n" + (direct.ok() ? *direct : direct.error()));
    return 0;
  }
  const JsonValue& value = *parsed;

  Shape shape;
  if (!measure(value, 1, shape, 8u << 20)) return 0;
  // Aliases included, nothing read may nest deeper than the reader accepts.
  if (shape.depth > 200) broken("a value nests deeper than 200", std::string(text));

  {
    auto direct = qorvane::yaml_to_json_text(text);
    if (!direct.ok() || *direct != qorvane::to_json_text(value))
      broken("yaml_to_json_text differs", direct.ok() ? *direct : direct.error());
  }
  // Known limits of the round trip: keys too long for libyaml, and the empty
  // object, which the YAML writer gives as the empty text.
  if (shape.long_key) return 0;

  std::string json = qorvane::to_json_text(value);
  {
    auto back = qorvane::parse_json(json);
    if (!back.ok()) broken("parse_json refused to_json_text", json + "\n" + back.error());
    if (!(*back == value)) broken("parse_json changed the value", json);
  }
  {
    auto back = qorvane::parse_yaml(json);
    if (!back.ok()) broken("parse_yaml refused to_json_text", json + "\n" + back.error());
    if (!(*back == value)) broken("parse_yaml changed the JSON value", json);
  }

  if (value.is_object() && value.size() > 0) {
    std::string yaml = qorvane::emit_yaml(value, 0);
    auto back = qorvane::parse_yaml(yaml);
    if (BareKeyCheck().has_refused_bare_key(value.as_object())) {
      if (back.ok()) broken("a refused bare key read back", yaml);
      if (back.error() != "mapping keys must be strings" &&
          back.error() != "infinite or NaN numbers are not supported")
        broken("unexpected failure for a refused bare key", yaml + "\n" + back.error());
    } else {
      if (!back.ok()) broken("parse_yaml refused emit_yaml", yaml + "\n" + back.error());
      if (!(*back == value)) broken("emit_yaml changed the value", yaml);
      if (qorvane::emit_yaml(*back, 0) != yaml) broken("emit_yaml not stable", yaml);
    }
  }
  return 0;
}
