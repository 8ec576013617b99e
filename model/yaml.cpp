#include "model/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unicode.h"

namespace qorvane {

namespace {

constexpr int kMaxDepth = 200;
constexpr size_t kSmallMapping = 32;
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr const char kBadEscapeProblem[] = "found invalid Unicode character escape code";

constexpr const char kInfiniteOrNan[] = "infinite or NaN numbers are not supported";

enum class Tag { None, Float, Bool, Null, Str, Int, Map, Seq };

std::string_view text_of(const yaml_char_t* p) {
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a plain scalar. A scalar that stays text sets `is_text` and
// leaves `out` alone (callers copy or write the text themselves). Returns
// false with `error` set on failure.
bool resolve_scalar(std::string_view s, JsonValue& out, bool& is_text, const char*& error) {
  is_text = false;
  if (s.empty()) {
    out = JsonValue();
    return true;
  }
  // The YAML 1.1 null and boolean words; only words of 1 to 5 letters can be one.
  enum Word { kNull, kTrue, kFalse };
  static const std::pair<std::string_view, Word> kWords[] = {
      {"~", kNull},      {"null", kNull},   {"Null", kNull},   {"NULL", kNull},   {"true", kTrue},
      {"True", kTrue},   {"TRUE", kTrue},   {"yes", kTrue},    {"Yes", kTrue},    {"YES", kTrue},
      {"on", kTrue},     {"On", kTrue},     {"ON", kTrue},     {"false", kFalse}, {"False", kFalse},
      {"FALSE", kFalse}, {"no", kFalse},    {"No", kFalse},    {"NO", kFalse},    {"off", kFalse},
      {"Off", kFalse},   {"OFF", kFalse},
  };
  char c0 = s[0];
  if (s.size() <= 5 && !is_digit(c0)) {
    for (const auto& [word, value] : kWords) {
      if (s != word) continue;
      out = value == kNull ? JsonValue() : JsonValue::boolean(value == kTrue);
      return true;
    }
  }
  // Only texts that start like a number can be one.
  if (!is_digit(c0) && c0 != '.' && c0 != '+' && c0 != '-') {
    is_text = true;
    return true;
  }

  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF" ||
      (s.size() == body.size() && (body == ".nan" || body == ".NaN" || body == ".NAN"))) {
    error = kInfiniteOrNan;
    return false;
  }

  // Decimal integer.
  size_t digits = 0;
  while (digits < body.size() && is_digit(body[digits])) ++digits;
  if (digits > 0 && digits == body.size()) {
    std::string_view number = s[0] == '+' ? s.substr(1) : s;
    int64_t i;
    auto r = std::from_chars(number.data(), number.data() + number.size(), i);
    if (r.ec == std::errc()) {
      out = JsonValue::integer(i);
      return true;
    }
    if (!negative) {
      uint64_t u;
      r = std::from_chars(number.data(), number.data() + number.size(), u);
      if (r.ec == std::errc()) {
        out = JsonValue::unsigned_integer(u);
        return true;
      }
    }
    double d = nearest_double(number);
    if (!std::isfinite(d)) {
      error = kInfiniteOrNan;
      return false;
    }
    out = JsonValue::floating(d);
    return true;
  }

  // 0x and 0o: a signed 64-bit integer in base 16 or 8, else on to the float rule.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    std::string_view rest = s.substr(2);
    bool minus = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      minus = rest[0] == '-';
      rest.remove_prefix(1);
    }
    int base = s[1] == 'x' ? 16 : 8;
    uint64_t magnitude;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude, base);
    if (!rest.empty() && r.ec == std::errc() && r.ptr == rest.data() + rest.size()) {
      if (!minus && magnitude <= static_cast<uint64_t>(INT64_MAX)) {
        out = JsonValue::integer(static_cast<int64_t>(magnitude));
        return true;
      }
      if (minus && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out = JsonValue::integer(static_cast<int64_t>(0 - magnitude));
        return true;
      }
    }
  }

  // Float: mantissa digits.digits (a digit on at least one side) or digits
  // followed by an exponent; exponent an optional sign and digits.
  {
    size_t i = 0, n = body.size();
    size_t before = 0, after = 0;
    while (i < n && is_digit(body[i])) ++i, ++before;
    bool point = false;
    if (i < n && body[i] == '.') {
      point = true;
      ++i;
      while (i < n && is_digit(body[i])) ++i, ++after;
    }
    bool exponent = false;
    bool valid = true;
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
      exponent = true;
      ++i;
      if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < n && is_digit(body[i])) ++i, ++exp_digits;
      valid = exp_digits > 0;
    }
    bool mantissa = point ? (before + after > 0) : (before > 0 && exponent);
    if (valid && mantissa && i == n) {
      std::string_view number = s[0] == '+' ? s.substr(1) : s;
      double d = nearest_double(number);
      if (!std::isfinite(d)) {
        error = kInfiniteOrNan;
        return false;
      }
      out = JsonValue::floating(d);
      return true;
    }
  }
  is_text = true;
  return true;
}

// Longest JSON text of a number; null and booleans are shorter.
constexpr size_t kScalarTextBound = 24;

// What one copy of an anchored value holds, wherever it lands.
struct CopySize {
  size_t values = 0;
  size_t text = 0;       // its JSON text with a separator and a line feed per value
  size_t level_sum = 0;  // the levels of its values, 1 for the copy itself
  int height = 0;

  // Written bytes of the copy at depth: its text, and the indentation the
  // block writer gives each value (two columns per level), so neither
  // written form can outgrow the budget.
  size_t bytes(int depth) const {
    return text + 2 * (static_cast<size_t>(depth) * values + level_sum);
  }
};

// Counting one copy against what the budget has left. The value limit alone
// lets one long string, or one string of control characters (six bytes each
// once escaped), be copied a million times.
struct Expansion {
  CopySize size = {};
  int depth;  // where the copy lands
  size_t value_limit;
  size_t byte_limit;
  bool over() const { return size.values > value_limit || size.bytes(depth) > byte_limit; }
};

// Counts the copy of value at nesting level (1 for the copy itself); stops
// once a limit is passed.
void count_nodes(const JsonValue& value, int level, Expansion& e) {
  CopySize& s = e.size;
  ++s.values;
  s.level_sum += static_cast<size_t>(level);
  s.height = std::max(s.height, level);
  s.text += 2;
  if (value.is_string())
    s.text += quoted_json_length(value.as_string());
  else
    s.text += value.is_array() || value.is_object() ? 2 : kScalarTextBound;
  if (e.over()) return;
  if (value.is_array()) {
    for (const auto& element : value.as_array()) {
      count_nodes(element, level + 1, e);
      if (e.over()) return;
    }
  } else if (value.is_object()) {
    for (const auto& entry : value.as_object()) {
      s.text += quoted_json_length(entry.first) + 2;
      count_nodes(entry.second, level + 1, e);
      if (e.over()) return;
    }
  }
}

class YamlReader {
 public:
  YamlReader(const char* data, size_t size, AliasBudget& budget) : budget_(budget) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    static const char kEmpty[] = "";
    yaml_parser_set_input_string(
        &parser_, reinterpret_cast<const unsigned char*>(data != nullptr ? data : kEmpty),
        data != nullptr ? size : 0);
  }
  ~YamlReader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  YamlReader(const YamlReader&) = delete;
  YamlReader& operator=(const YamlReader&) = delete;

  Result<JsonValue, std::string> read() {
    JsonValue result;
    int documents = 0;
    for (;;) {
      if (!next()) return fail(std::move(error_));
      switch (event_.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          continue;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return fail("multiple YAML documents are not supported");
          if (!next() || !read_node(result)) return fail(std::move(error_));
          continue;
        case YAML_STREAM_END_EVENT:
          return result;
        default:
          return fail("unexpected YAML structure");
      }
    }
  }

  // yaml-json's direct road: the document's JSON text written straight from
  // the events, without building the tree. Anchored nodes and aliases are
  // built as values; a merge key, a repeated key or any failure gives up
  // (false), and the caller then takes the general road, which gives the
  // same text or the failure.
  bool write_json(std::string& out) {
    int documents = 0;
    for (;;) {
      if (!next()) return false;
      switch (event_.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          continue;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1 || !next() || !write_node(out)) return false;
          continue;
        case YAML_STREAM_END_EVENT:
          if (documents == 0) out.append("null");
          return true;
        default:
          return false;
      }
    }
  }

  // libyaml refused a \u escape of a surrogate (or a code past U+10FFFF).
  bool refused_escape() const {
    return parser_error_ && parser_.problem != nullptr &&
           std::strcmp(parser_.problem, kBadEscapeProblem) == 0;
  }

 private:
  struct Anchor {
    JsonValue value;
    bool done = false;
    // Counted by the first alias that fit the budget; later aliases of
    // the anchor reuse the count instead of walking the value again.
    std::optional<CopySize> size;
  };

  static size_t remaining(size_t spent, size_t limit) { return spent < limit ? limit - spent : 0; }

  bool failure(const char* message) {
    error_ = message;
    return false;
  }

  bool next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) {
      parser_error_ = true;
      if (parser_.problem != nullptr)
        error_ = parser_.problem;
      else
        error_ = parser_.error == YAML_MEMORY_ERROR ? "out of memory" : "invalid YAML";
      return false;
    }
    has_event_ = true;
    return true;
  }

  bool resolve_tag(const yaml_char_t* raw, Tag& tag) {
    tag = Tag::None;
    std::string_view t = text_of(raw);
    if (raw == nullptr || t == "!") return true;
    if (t.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
      std::string_view suffix = t.substr(kCoreTagPrefix.size());
      if (suffix == "float") return tag = Tag::Float, true;
      if (suffix == "bool") return tag = Tag::Bool, true;
      if (suffix == "null") return tag = Tag::Null, true;
      if (suffix == "str") return tag = Tag::Str, true;
      if (suffix == "int") return tag = Tag::Int, true;
      if (suffix == "map") return tag = Tag::Map, true;
      if (suffix == "seq") return tag = Tag::Seq, true;
      error_ = "unsupported tag !!";
      error_.append(suffix);
      return false;
    }
    error_ = "unsupported tag ";
    error_.append(t);
    return false;
  }

  // A fresh id for each anchor definition; an alias names the latest one seen.
  size_t define_anchor(const yaml_char_t* name) {
    size_t id = anchors_.size();
    anchors_.emplace_back();
    anchor_ids_[std::string(text_of(name))] = id;
    return id;
  }

  void register_anchor(size_t id, const JsonValue& value) {
    // Values share their arrays and objects, so this keeps no second tree.
    anchors_[id].value = value;
    anchors_[id].done = true;
  }

  bool read_node(JsonValue& out) {
    if (++depth_ > kMaxDepth) return failure("nesting too deep");
    bool ok;
    switch (event_.type) {
      case YAML_ALIAS_EVENT:
        ok = read_alias(out);
        break;
      case YAML_SCALAR_EVENT:
        ok = read_scalar(out);
        break;
      case YAML_SEQUENCE_START_EVENT:
        ok = read_sequence(out);
        break;
      case YAML_MAPPING_START_EVENT:
        ok = read_mapping(out);
        break;
      default:
        ok = failure("unexpected YAML structure");
        break;
    }
    --depth_;
    return ok;
  }

  bool read_alias(JsonValue& out) {
    auto it = anchor_ids_.find(std::string(text_of(event_.data.alias.anchor)));
    if (it == anchor_ids_.end() || !anchors_[it->second].done)
      return failure("unknown or recursive alias");
    Anchor& anchor = anchors_[it->second];
    Expansion e{.depth = depth_ - 1,
                .value_limit = remaining(budget_.values, AliasBudget::kValueLimit),
                .byte_limit = remaining(budget_.written_bytes, AliasBudget::kWrittenByteLimit)};
    if (anchor.size)
      e.size = *anchor.size;
    else
      count_nodes(anchor.value, 1, e);
    budget_.values += e.size.values;
    budget_.written_bytes += e.size.bytes(e.depth);
    if (e.over()) return failure("too many alias expansions");
    anchor.size = e.size;
    // The copy nests where the alias stands, as if written out in place.
    if (depth_ + e.size.height - 1 > kMaxDepth) return failure("nesting too deep");
    out = anchor.value;
    return true;
  }

  // The value of the current scalar event in `out`, or `is_text` when the
  // value is the scalar's text itself.
  bool scalar_value(JsonValue& out, bool& is_text) {
    const auto& scalar = event_.data.scalar;
    Tag tag;
    if (!resolve_tag(scalar.tag, tag)) return false;
    std::string_view text(reinterpret_cast<const char*>(scalar.value), scalar.length);
    bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
    const char* error = nullptr;
    // A plain scalar is resolved whatever its tag, so a failure there fails
    // every tag; the untagged value of any other style is its text.
    is_text = !plain;
    if (plain && !resolve_scalar(text, out, is_text, error)) return failure(error);
    switch (tag) {
      case Tag::None:
        return true;
      case Tag::Str:
        is_text = true;
        return true;
      case Tag::Map:
      case Tag::Seq:
        return failure("tag does not match a scalar");
      default:
        break;
    }
    if (!plain && !resolve_scalar(text, out, is_text, error)) return failure(error);
    switch (tag) {
      case Tag::Int:
        if (is_text || !out.is_integer()) return failure("value is not an integer");
        break;
      case Tag::Float:
        if (is_text || !out.is_number()) return failure("value is not a float");
        if (!out.is_float()) out = JsonValue::floating(out.to_double());
        break;
      case Tag::Bool:
        if (is_text || !out.is_bool()) return failure("value is not a boolean");
        break;
      default:
        if (is_text || !out.is_null()) return failure("value is not null");
        break;
    }
    return true;
  }

  bool read_scalar(JsonValue& out) {
    const auto& scalar = event_.data.scalar;
    size_t anchor = scalar.anchor != nullptr ? define_anchor(scalar.anchor) : SIZE_MAX;
    bool is_text;
    if (!scalar_value(out, is_text)) return false;
    if (is_text)
      out = JsonValue::string(
          std::string(reinterpret_cast<const char*>(scalar.value), scalar.length));
    if (anchor != SIZE_MAX) register_anchor(anchor, out);
    return true;
  }

  bool read_sequence(JsonValue& out) {
    const auto& start = event_.data.sequence_start;
    size_t anchor = start.anchor != nullptr ? define_anchor(start.anchor) : SIZE_MAX;
    Tag tag;
    if (!resolve_tag(start.tag, tag)) return false;
    if (tag != Tag::None && tag != Tag::Seq) return failure("tag does not match a sequence");
    JsonArray& scratch = element_scratch_[depth_];
    scratch.clear();
    for (;;) {
      if (!next()) return false;
      if (event_.type == YAML_SEQUENCE_END_EVENT) break;
      scratch.emplace_back();
      if (!read_node(scratch.back())) return false;
    }
    out = JsonValue(JsonArray(std::make_move_iterator(scratch.begin()),
                              std::make_move_iterator(scratch.end())));
    scratch.clear();
    if (anchor != SIZE_MAX) register_anchor(anchor, out);
    return true;
  }

  bool read_mapping(JsonValue& out) {
    const auto& start = event_.data.mapping_start;
    size_t anchor = start.anchor != nullptr ? define_anchor(start.anchor) : SIZE_MAX;
    Tag tag;
    if (!resolve_tag(start.tag, tag)) return false;
    if (tag != Tag::None && tag != Tag::Map) return failure("tag does not match a mapping");

    struct MergeGroup {
      size_t position;  // number of explicit keys seen before this "<<"
      JsonArray sources;
    };
    // Keys gather in this depth's scratch list (a linear search finds a
    // repeated key); past kSmallMapping keys they move into a hashed object.
    std::vector<JsonObject::Entry>& scratch = entry_scratch_[depth_];
    scratch.clear();
    JsonObject large;
    bool is_large = false;
    std::vector<MergeGroup> merges;
    for (;;) {
      if (!next()) return false;
      if (event_.type == YAML_MAPPING_END_EVENT) break;
      bool merge_key = event_.type == YAML_SCALAR_EVENT && event_.data.scalar.tag == nullptr &&
                       event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                       event_.data.scalar.length == 2 &&
                       std::memcmp(event_.data.scalar.value, "<<", 2) == 0;
      JsonValue key;
      if (!read_node(key)) return false;
      if (!next()) return false;
      JsonValue value;
      if (!read_node(value)) return false;
      if (merge_key) {
        MergeGroup group{is_large ? large.size() : scratch.size(), {}};
        if (value.is_object()) {
          group.sources.push_back(std::move(value));
        } else if (value.is_array()) {
          for (const auto& source : value.as_array())
            if (!source.is_object()) return failure("merge sources must be mappings");
          group.sources = value.as_array();
        } else {
          return failure("merge sources must be mappings");
        }
        merges.push_back(std::move(group));
        continue;
      }
      if (!key.is_string()) return failure("mapping keys must be strings");
      if (is_large) {
        large.insert(std::move(key.mutable_string()), std::move(value));
        continue;
      }
      const std::string& name = key.as_string();
      auto same = std::find_if(scratch.begin(), scratch.end(),
                               [&](const auto& e) { return e.first == name; });
      if (same != scratch.end()) {
        same->second = std::move(value);  // a repeated key keeps its first position
        continue;
      }
      scratch.emplace_back(std::move(key.mutable_string()), std::move(value));
      if (scratch.size() >= kSmallMapping) {
        large = take_entries(scratch);
        is_large = true;
      }
    }
    JsonObject entries = is_large ? std::move(large) : take_entries(scratch);

    if (merges.empty()) {
      out = JsonValue(std::move(entries));
    } else {
      // Explicit keys win; earlier sources win over later ones; merged keys
      // take the position of their "<<".
      JsonObject result;
      size_t group = 0;
      auto apply = [&](const MergeGroup& g) {
        for (const auto& source : g.sources)
          for (const auto& [k, v] : source.as_object())
            if (!entries.contains(k) && !result.contains(k)) result.insert(k, v);
      };
      const auto& list = entries.entries();
      for (size_t i = 0; i < list.size(); ++i) {
        while (group < merges.size() && merges[group].position == i) apply(merges[group++]);
        result.insert(list[i].first, list[i].second);
      }
      while (group < merges.size()) apply(merges[group++]);
      out = JsonValue(std::move(result));
    }
    if (anchor != SIZE_MAX) register_anchor(anchor, out);
    return true;
  }

  bool has_anchor() const {
    switch (event_.type) {
      case YAML_SCALAR_EVENT:
        return event_.data.scalar.anchor != nullptr;
      case YAML_SEQUENCE_START_EVENT:
        return event_.data.sequence_start.anchor != nullptr;
      case YAML_MAPPING_START_EVENT:
        return event_.data.mapping_start.anchor != nullptr;
      default:
        return false;
    }
  }

  bool write_node(std::string& out) {
    if (event_.type == YAML_ALIAS_EVENT || has_anchor()) {
      JsonValue value;
      if (!read_node(value)) return false;
      append_json_text(out, value);
      return true;
    }
    if (++depth_ > kMaxDepth) return false;
    bool ok = false;
    switch (event_.type) {
      case YAML_SCALAR_EVENT:
        ok = write_scalar(out);
        break;
      case YAML_SEQUENCE_START_EVENT:
        ok = write_sequence(out);
        break;
      case YAML_MAPPING_START_EVENT:
        ok = write_mapping(out);
        break;
      default:
        break;
    }
    --depth_;
    return ok;
  }

  bool write_scalar(std::string& out) {
    JsonValue value;
    bool is_text;
    if (!scalar_value(value, is_text)) return false;
    if (is_text)
      append_quoted_json(out,
                         std::string_view(reinterpret_cast<const char*>(event_.data.scalar.value),
                                          event_.data.scalar.length));
    else
      append_json_text(out, value);
    return true;
  }

  bool write_sequence(std::string& out) {
    Tag tag;
    if (!resolve_tag(event_.data.sequence_start.tag, tag) || (tag != Tag::None && tag != Tag::Seq))
      return false;
    out.push_back('[');
    for (bool first = true;; first = false) {
      if (!next()) return false;
      if (event_.type == YAML_SEQUENCE_END_EVENT) break;
      if (!first) out.push_back(',');
      if (!write_node(out)) return false;
    }
    out.push_back(']');
    return true;
  }

  bool write_mapping(std::string& out) {
    Tag tag;
    if (!resolve_tag(event_.data.mapping_start.tag, tag) || (tag != Tag::None && tag != Tag::Map))
      return false;
    std::vector<std::string>& keys = key_scratch_[depth_];
    keys.clear();
    std::unordered_set<std::string, KeyedStringHash> many;  // the keys of a large mapping
    out.push_back('{');
    for (bool first = true;; first = false) {
      if (!next()) return false;
      if (event_.type == YAML_MAPPING_END_EVENT) break;
      const auto& key = event_.data.scalar;
      if (event_.type != YAML_SCALAR_EVENT || key.anchor != nullptr || depth_ + 1 > kMaxDepth)
        return false;
      if (key.tag == nullptr && key.style == YAML_PLAIN_SCALAR_STYLE && key.length == 2 &&
          std::memcmp(key.value, "<<", 2) == 0)
        return false;
      JsonValue value;
      bool is_text;
      if (!scalar_value(value, is_text) || !is_text) return false;
      std::string_view name(reinterpret_cast<const char*>(key.value), key.length);
      if (many.empty()) {
        if (std::find(keys.begin(), keys.end(), name) != keys.end()) return false;
        keys.emplace_back(name);
        if (keys.size() >= kSmallMapping) many.insert(keys.begin(), keys.end());
      } else if (!many.emplace(name).second) {
        return false;
      }
      if (!first) out.push_back(',');
      append_quoted_json(out, name);
      out.push_back(':');
      if (!next() || !write_node(out)) return false;
    }
    out.push_back('}');
    return true;
  }

  static JsonObject take_entries(std::vector<JsonObject::Entry>& scratch) {
    JsonObject object = JsonObject::from_distinct(std::vector<JsonObject::Entry>(
        std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end())));
    scratch.clear();
    return object;
  }

  yaml_parser_t parser_;
  yaml_event_t event_{};
  bool has_event_ = false;
  bool parser_error_ = false;
  std::string error_;
  int depth_ = 0;
  AliasBudget& budget_;
  std::unordered_map<std::string, size_t, KeyedStringHash> anchor_ids_;
  std::vector<Anchor> anchors_;
  // Per-depth scratch lists, reused so that each collection is allocated
  // once at its final size.
  std::vector<JsonArray> element_scratch_ = std::vector<JsonArray>(kMaxDepth + 1);
  std::vector<std::vector<JsonObject::Entry>> entry_scratch_ =
      std::vector<std::vector<JsonObject::Entry>>(kMaxDepth + 1);
  std::vector<std::vector<std::string>> key_scratch_ =
      std::vector<std::vector<std::string>>(kMaxDepth + 1);
};

// ---- surrogate-pair pre-pass ----

// The value of "\uXXXX" at p, or -1.
long u_escape_at(std::string_view s, size_t p) {
  if (p + 6 > s.size() || s[p] != '\\' || s[p + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = hex_digit_value(s[p + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A high and a low surrogate escape at p, as generated JSON writes a
// character past U+FFFF; gives that character, or -1.
long surrogate_pair_at(std::string_view s, size_t p) {
  long high = u_escape_at(s, p);
  if (high < 0xD800 || high > 0xDBFF) return -1;
  long low = u_escape_at(s, p + 6);
  if (low < 0xDC00 || low > 0xDFFF) return -1;
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Byte ranges [opening quote, past the closing quote) of the double-quoted
// scalars that libyaml's scanner finds in text, from its own token marks.
// The scanner refuses escaped surrogates, so it reads a copy in which each
// pair is made a plain escape of the same length: the marks stay those of
// the text. Scanning stops at the first error; the ranges before it hold.
std::vector<std::pair<size_t, size_t>> double_quoted_ranges(std::string_view text) {
  std::string copy(text);
  size_t last_pair = 0;
  for (size_t i = copy.find('\\'); i != std::string::npos; i = copy.find('\\', i)) {
    if (surrogate_pair_at(copy, i) < 0) {
      ++i;
      continue;
    }
    copy[i + 2] = '0';  // \uD83D becomes \u083D
    copy[i + 8] = '0';
    last_pair = i;
    i += 12;
  }

  std::vector<std::pair<size_t, size_t>> ranges;
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(copy.data()),
                               copy.size());
  // Marks count characters; a cursor turns them into byte offsets.
  size_t chars = 0, bytes = 0;
  auto byte_offset = [&](size_t index) {
    while (chars < index && bytes < text.size()) {
      ++bytes;
      while (bytes < text.size() && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
        ++bytes;
      ++chars;
    }
    return bytes;
  };
  for (bool more = true; more;) {
    yaml_token_t token;
    if (!yaml_parser_scan(&parser, &token)) break;
    size_t start = byte_offset(token.start_mark.index);
    // Past the last pair nothing is left to find.
    more = token.type != YAML_STREAM_END_TOKEN && start <= last_pair;
    if (token.type == YAML_SCALAR_TOKEN &&
        token.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE)
      ranges.emplace_back(start, byte_offset(token.end_mark.index));
    yaml_token_delete(&token);
  }
  yaml_parser_delete(&parser);
  return ranges;
}

// Generated JSON often writes characters past U+FFFF as escaped surrogate
// pairs, which libyaml refuses. This rewrites each such pair inside a
// double-quoted scalar into one \UXXXXXXXX escape; every other byte (block,
// plain and single-quoted scalars, comments) stays as it is. False when
// there was nothing to rewrite.
bool rewrite_surrogate_pairs(std::string_view text, std::string& out) {
  size_t copied = 0;
  bool changed = false;
  for (auto [start, end] : double_quoted_ranges(text)) {
    for (size_t i = start + 1; i + 1 < end;) {
      if (text[i] != '\\') {
        ++i;
        continue;
      }
      long code = surrogate_pair_at(text, i);
      if (code < 0) {
        i += 2;  // any other escape, including a lone surrogate
        continue;
      }
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(code));
      out.append(text.substr(copied, i - copied));
      out.append(buf);
      i += 12;
      copied = i;
      changed = true;
    }
  }
  if (!changed) return false;
  out.append(text.substr(copied));
  return true;
}

// ---- writer ----

bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool inline_safe(const JsonValue& v) {
  if (v.is_bool() || v.is_number()) return true;
  if (!v.is_string()) return false;
  const std::string& s = v.as_string();
  if (s.find(':') != std::string::npos) return false;
  return s.empty() || (s[0] != '-' && s[0] != '[' && s[0] != '{');
}

void append_scalar(std::string& out, const JsonValue& v) {
  if (v.is_string())
    append_quoted_json(out, v.as_string());
  else
    append_json_text(out, v);
}

// Writes the object's lines; every line but the very first of the text
// written from `begin` on starts with a line feed. With `hanging`, the first
// line's indent has already been written (a list item's "- ").
void emit_object(std::string& out, size_t begin, const JsonObject& object, size_t indent,
                 bool hanging) {
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!(first && hanging)) {
      if (out.size() > begin) out.push_back('\n');
      out.append(indent, ' ');
    }
    first = false;
    if (bare_key(key))
      out.append(key);
    else
      append_quoted_json(out, key);
    if (value.is_object()) {
      if (value.as_object().empty()) {
        out.append(": {}");
      } else {
        out.push_back(':');
        emit_object(out, begin, value.as_object(), indent + 2, false);
      }
    } else if (value.is_array()) {
      const JsonArray& array = value.as_array();
      if (array.empty()) {
        out.append(": []");
        continue;
      }
      bool flow = true;
      for (const auto& element : array)
        if (!inline_safe(element)) {
          flow = false;
          break;
        }
      if (flow) {
        out.append(": [");
        for (size_t i = 0; i < array.size(); ++i) {
          if (i > 0) out.append(", ");
          append_scalar(out, array[i]);
        }
        out.push_back(']');
        continue;
      }
      out.push_back(':');
      for (const auto& element : array) {
        out.push_back('\n');
        out.append(indent + 2, ' ');
        out.append("- ");
        if (element.is_object() && !element.as_object().empty())
          emit_object(out, begin, element.as_object(), indent + 4, true);
        else
          append_scalar(out, element);
      }
    } else {
      out.append(": ");
      append_scalar(out, value);
    }
  }
}

}  // namespace

Result<JsonValue, std::string> parse_yaml(std::string_view text, AliasBudget& budget) {
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  AliasBudget before = budget;
  std::string rewritten;
  {
    YamlReader reader(text.data(), text.size(), budget);
    auto result = reader.read();
    if (result.ok() || !reader.refused_escape()) return result;
    if (!rewrite_surrogate_pairs(text, rewritten)) return result;
  }
  budget = before;  // the second read copies the same aliases again
  YamlReader reader(rewritten.data(), rewritten.size(), budget);
  return reader.read();
}

Result<JsonValue, std::string> parse_yaml(std::string_view text) {
  AliasBudget budget;
  return parse_yaml(text, budget);
}

Result<std::string, std::string> yaml_to_json_text(std::string_view text) {
  std::string_view body = text;
  if (body.size() >= 3 && std::memcmp(body.data(), "\xEF\xBB\xBF", 3) == 0) body.remove_prefix(3);
  {
    std::string out;
    out.reserve(body.size() + body.size() / 8 + 16);  // JSON comes out about as long as the YAML
    AliasBudget budget;
    YamlReader reader(body.data(), body.size(), budget);
    if (reader.write_json(out)) return out;
  }
  auto parsed = parse_yaml(text);
  if (!parsed.ok()) return fail(std::move(parsed).error());
  return to_json_text(*parsed);
}

void append_yaml(std::string& out, const JsonValue& object, size_t indent) {
  if (object.is_object()) emit_object(out, out.size(), object.as_object(), indent, false);
}

std::string emit_yaml(const JsonValue& object, size_t indent) {
  std::string out;
  append_yaml(out, object, indent);
  return out;
}

}  // namespace qorvane
