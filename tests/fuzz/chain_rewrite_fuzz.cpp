// A configuration text through the chain rewrite and the block surgery.
// Properties: nothing crashes; replacing a block keeps every byte before it
// and doing it twice gives the same text; a chain switched on and then off
// again leaves the groups as they were.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/chain.h"
#include "model/yaml.h"

namespace {

using namespace qorvane;

const JsonArray& fuzz_nodes() {
  static const JsonArray nodes =
      parse_json(R"([{"name":"a","type":"ss","server":"h","port":1},)"
                 R"({"name":"b","type":"trojan","server":"h","port":2,"dialer-proxy":"a"}])")
          .value()
          .as_array();
  return nodes;
}

// Offset of the first line that starts the top-level block of key.
size_t block_start(std::string_view text, std::string_view key) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    if (line_matches_key(text.substr(start, end - start), key)) return start;
    start = end;
  }
  return text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const JsonValue value = parse_json(R"({"enable":true,"list":["x: y","- z"]})").value();

  auto once = replace_top_level_block(text, "dns", value);
  if (once.ok()) {
    size_t start = block_start(text, "dns");
    if (once->compare(0, start, text.substr(0, start)) != 0) __builtin_trap();
    auto twice = replace_top_level_block(*once, "dns", value);
    if (!twice.ok() || *twice != *once) __builtin_trap();
  }

  static const ChainConfig off = parse_json(R"({"enabled":false,"entry":"","exit":""})").value();
  auto on = apply_chain(text, fuzz_nodes(), off, ChainSwitch::on, "a", "b");
  if (!on.ok()) return 0;
  auto back = apply_chain(on->text, fuzz_nodes(), on->config, ChainSwitch::off, "a", "b");
  if (!back.ok()) return 0;
  auto before = parse_yaml(text), after = parse_yaml(back->text);
  if (!before.ok() || !after.ok()) __builtin_trap();
  const JsonValue* old_groups = before->get("proxy-groups");
  const JsonValue* new_groups = after->get("proxy-groups");
  if (old_groups == nullptr || !old_groups->is_array()) return 0;
  // With one group per main name, switching off puts each back as it was.
  int proxy_groups = 0, manual_groups = 0;
  for (const JsonValue& group : old_groups->as_array()) {
    const std::string* name = group.get_string("name");
    if (name != nullptr && *name == "PROXY") ++proxy_groups;
    if (name != nullptr && *name == "手动选择") ++manual_groups;
  }
  if (proxy_groups > 1 || manual_groups > 1) return 0;
  if (new_groups == nullptr || !(*new_groups == *old_groups)) __builtin_trap();
  return 0;
}
