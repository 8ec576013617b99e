// nodes [PROVIDER [CONTROLLER [SECRET]]]: a provider's nodes as the running
// core reports them, with their alive flag and last delay. A diagnostic for
// people; the application does not run it.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/unicode.h"
#include "helper/commands.h"
#include "helper/core_control.h"

namespace qorvane {

namespace {

const TextPair kFetchFailed{"✗ 无法获取 provider 数据", "✗ Could not fetch provider data"};
const TextPair kNoNodes{"(订阅中没有任何节点 —— 检查订阅格式或链接是否有效)",
                        "(The subscription has no nodes. Check its format or link.)"};
const TextPair kHeader{"provider: {}   节点数: {}", "provider: {}   nodes: {}"};
const TextPair kNotTested{"未测速", "not tested"};
const TextPair kTimeout{"超时", "timeout"};
const TextPair kAvailable{"可用: ", "Available: "};

// Passed to ask_controller as the request's time limit.
constexpr std::chrono::milliseconds kRequestLimit{6000};
constexpr size_t kNameWidth = 34;  // characters, not display columns

void print_line(const std::string& text) {
  write_out(text + "\n");
}

std::string positional(const CommandLine& words, size_t index, const char* fallback) {
  return index < words.positionals.size() ? words.positionals[index] : fallback;
}

// The name padded with spaces to kNameWidth characters; longer names stay whole.
std::string padded_name(const std::string& name) {
  // Counts code points by stepping next_code_point, so a name of 30 code points gets 4 spaces; a
  // wide character still counts as one.
  size_t characters = 0;
  for (size_t pos = 0; pos < name.size(); ++characters) next_code_point(name, pos);
  return characters >= kNameWidth ? name : name + std::string(kNameWidth - characters, ' ');
}

// Only the last history entry counts: history [{delay: 120}, {delay: 0}] prints timeout, a missing
// delay also reads as 0, and no history at all prints not tested.
std::string delay_text(const JsonValue& entry) {
  const JsonValue* history = entry.get("history");
  if (history == nullptr || !history->is_array() || history->size() == 0)
    return pick_text(kNotTested);
  const JsonValue* delay = history->as_array().back().get("delay");
  int64_t ms = delay != nullptr ? delay->to_int64().value_or(0) : 0;
  return ms != 0 ? std::to_string(ms) + " ms" : pick_text(kTimeout);
}

// No answer, a status other than 200, unparsable JSON or no proxies array all print the fetch
// failure line and return 1; an empty array prints the no-nodes line and also returns 1.
int list_provider_nodes(const std::string& provider, const std::string& controller,
                        const std::string& secret) {
  runtime::ControllerRequest request;
  request.address = controller;
  request.path = "/providers/proxies/" + provider;
  request.secret = secret;
  auto answer = ask_controller(request, kRequestLimit);
  std::optional<JsonValue> document;
  if (answer && answer->status == 200)
    if (auto parsed = parse_json(answer->body)) document = std::move(parsed).value();
  const JsonValue* proxies = document ? document->get("proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_array()) {
    print_line(pick_text(kFetchFailed));
    return 1;
  }
  const JsonArray& entries = proxies->as_array();
  if (entries.empty()) {
    print_line(pick_text(kNoNodes));
    return 1;
  }

  const std::string rule(56, '-');
  print_line(format_text(pick_text(kHeader), {provider, std::to_string(entries.size())}));
  print_line(rule);
  size_t alive = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const JsonValue& entry = entries[i];
    const JsonValue* flag = entry.get("alive");
    // Only a boolean true counts as alive; a missing or non-boolean flag shows DEAD.
    bool is_alive = flag != nullptr && flag->is_bool() && flag->as_bool();
    alive += is_alive ? 1 : 0;
    const std::string* name = entry.get_string("name");
    char number[24];
    // Numbers are 1-based and right-aligned to three columns, e.g. "  7".
    std::snprintf(number, sizeof number, "%3zu", i + 1);
    print_line(std::string(number) + ". [" + (is_alive ? "OK " : "DEAD") + "] " +
               padded_name(name != nullptr ? *name : "?") + " " + delay_text(entry));
  }
  print_line(rule);
  // Summary such as "Available: 3/5": alive entries over all entries.
  print_line(pick_text(kAvailable) + std::to_string(alive) + "/" + std::to_string(entries.size()));
  return 0;
}

}  // namespace

int run_nodes(const CommandLine& line) {
  return list_provider_nodes(positional(line, 0, "nodes"), positional(line, 1, "127.0.0.1:9090"),
                             positional(line, 2, ""));
}

}  // namespace qorvane
