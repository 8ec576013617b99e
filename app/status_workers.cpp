/*
 * Each worker blocks, reaches the outside only through the WorkerEnv it is given, and returns one
 * record. status_poll_worker first asks whether the core runs, and only then fetches the exit IP
 * through the core's mixed port, the PROXY group and the provider's node names. status_view then
 * turns that report, the probe rows and the running count of failed exit-IP lookups into the
 * menu's titles. traffic_sample_worker and traffic_rates work as a pair: the caller keeps the
 * previous sample and hands it back with the next one. The remaining functions run node selections
 * and verification and build the About text.
 */
#include "app/status_workers.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "app/language.h"
#include "app/service_workers.h"
#include "base/text.h"
#include "base/unicode.h"
#include "runtime/controller.h"
#include "runtime/files.h"

namespace qorvane::app {

namespace {

// The core's mixed port on the loopback; exit lookups go through it rather than straight out.
constexpr char kMixedProxy[] = "http://127.0.0.1:7890";
constexpr char kManualGroup[] = "手动选择";
// Time limits in seconds for each kind of request; the exit lookup gets the longest.
constexpr unsigned kExitIpLimit = 12;
constexpr unsigned kControllerLimit = 5;
constexpr unsigned kTrafficLimit = 2;
constexpr unsigned kVersionLimit = 5;

// The Chinese or English text, whichever the current interface language picks.
std::string L(std::string_view zh, std::string_view en) {
  return pick_app_text(zh, en);
}

// The text for the language, with its {} places filled in order from values.
std::string filled(std::string_view zh, std::string_view en,
                   std::initializer_list<std::string_view> values) {
  return format_text(pick_app_text(zh, en), values);
}

// None on a transport failure, a non-UTF-8 body, a non-2xx status or text that is empty after
// joining; status_view counts each of these as one failed lookup.
std::optional<std::string> exit_ip(const WorkerEnv& env) {
  net::HttpRequest request;
  request.url = env.exit_ip_url;
  // Through the core's own mixed port, so the answer shows the exit of the node in use.
  auto answer = env.http(request, kExitIpLimit, std::string(kMixedProxy));
  if (!answer.ok() || !is_valid_utf8(answer->body)) return std::nullopt;
  // An error answer is no exit IP: the core answers 502 with an empty body
  // when the node cannot reach the service, which would show a blank line.
  if (answer->status < 200 || answer->status > 299) return std::nullopt;
  std::string text = exit_ip_text(answer->body);
  if (text.empty()) return std::nullopt;
  return text;
}

// Names from the answer's "proxies" array, in its order; entries without a string "name" are
// skipped, and a missing or non-array member gives an empty list.
std::vector<std::string> provider_names(const JsonValue& answer) {
  std::vector<std::string> names;
  const JsonValue* proxies = answer.get("proxies");
  if (proxies == nullptr || !proxies->is_array()) return names;
  for (const JsonValue& entry : proxies->as_array())
    if (const std::string* name = entry.get_string("name")) names.push_back(*name);
  return names;
}

// None only when the key is absent; otherwise whatever to_int64 makes of the value.
std::optional<int64_t> int64_member(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.get(key);
  if (value == nullptr) return std::nullopt;
  return value->to_int64();
}

}  // namespace

std::string exit_ip_text(std::string_view body) {
  std::string_view rest = trim_unicode_space(body);
  std::string joined;
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A service answering with CRLF lines shows no stray carriage returns.
    if (line.ends_with('\r')) line.remove_suffix(1);
    joined += line;
    // The last line has no newline after it, so the loop ends there; an empty body yields one
    // empty line and so an empty string.
    if (end == std::string_view::npos) break;
    joined += " / ";
    rest.remove_prefix(end + 1);
  }
  return joined;
}

int64_t last_history_delay(const JsonValue& proxy) {
  const JsonValue* history = proxy.get("history");
  if (history == nullptr || !history->is_array() || history->as_array().empty()) return 0;
  // Only the newest entry counts; a delay that is missing or not an int64 gives 0, which callers
  // read as unknown.
  return int64_member(history->as_array().back(), "delay").value_or(0);
}

// Example: "HK 01" becomes "HK%2001"; a multibyte UTF-8 character becomes one %XX per byte, so no
// slash or space can split the controller path.
std::string escape_node_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9')) {
      out += c;
    } else {
      out += '%';
      // High nibble first, then low, in uppercase hex.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

StatusReport status_poll_worker(const WorkerEnv& env) {
  StatusReport report;
  // Sampled once; if the core stops during the poll, the later requests fail and leave their
  // fields at the defaults.
  report.running = env.core_running();
  if (!report.running) {
    // No controller request while the core is stopped.
    report.system_proxy = system_proxy_enabled(env);
    return report;
  }
  report.exit_ip = exit_ip(env);
  if (std::optional<JsonValue> group = env.controller_json("/proxies/PROXY", kControllerLimit)) {
    const std::string* now = group->get_string("now");
    // now_node is set whenever the group answer parsed, so status_view can tell a readable group
    // from a failed request.
    report.now_node = now != nullptr ? *now : "-";
    // The core answers an empty "fixed" while nothing is pinned.
    const std::string* fixed = group->get_string("fixed");
    if (fixed != nullptr && !fixed->empty()) report.fixed_node = *fixed;
    // The group's own history first; when that gives 0, the node in use is asked for directly by
    // its escaped name, unless now is "-".
    report.delay_ms = last_history_delay(*group);
    if (report.delay_ms == 0 && *report.now_node != "-") {
      if (std::optional<JsonValue> node = env.controller_json(
              "/proxies/" + escape_node_name(*report.now_node), kControllerLimit))
        report.delay_ms = last_history_delay(*node);
    }
  }
  // Read in both branches, so a system proxy left on after the core stopped still shows.
  report.system_proxy = system_proxy_enabled(env);
  if (std::optional<JsonValue> nodes =
          env.controller_json("/providers/proxies/nodes", kControllerLimit))
    report.provider_names = provider_names(*nodes);
  return report;
}

StatusView status_view(const StatusReport& report, const std::vector<NodeLabel>& rows,
                       uint32_t exit_ip_failures) {
  StatusView view;
  view.poll_names = report.provider_names;
  view.exit_ip_failures = exit_ip_failures;
  const bool running = report.running;
  // A pinned node goes to current_node, an unpinned choice to auto_node; never both, and neither
  // while stopped or when the group request failed.
  if (running && report.now_node) {
    if (report.fixed_node)
      view.current_node = report.fixed_node;
    else
      view.auto_node = report.now_node;
  }

  if (running) {
    if (report.exit_ip) {
      // One success resets the count of consecutive misses.
      view.exit_ip_failures = 0;
      view.exit_ip_title = L("出口 IP: ", "Exit IP: ") + *report.exit_ip;
    } else {
      // The count stops at the maximum instead of wrapping to 0. Example: count 0 and no exit IP
      // give 1 and "fetching"; a second miss in a row gives 2 and the failure text.
      if (view.exit_ip_failures < std::numeric_limits<uint32_t>::max()) ++view.exit_ip_failures;
      view.exit_ip_title =
          view.exit_ip_failures == 1
              ? L("出口 IP: 获取中…", "Exit IP: fetching…")
              : L("出口 IP: 获取失败（节点可能已失效）", "Exit IP: unavailable (node may be down)");
    }
    if (report.now_node) {
      const std::string& now = *report.now_node;
      std::string label;
      int64_t delay = report.delay_ms;
      // A probe row for the node in use supplies its title and, when it has one, its delay;
      // otherwise the report's delay is kept.
      auto row =
          std::find_if(rows.begin(), rows.end(), [&](const NodeLabel& r) { return r.name == now; });
      if (row != rows.end()) {
        label = row->title;
        delay = row->delay.value_or(report.delay_ms);
      } else {
        // Without a row, the chain exit gets its own label and any other node shows under its raw
        // name.
        label = now == kChainExit ? L("链式代理", "Chain proxy") : now;
      }
      std::string suffix;
      // The chain exit gets no suffix; otherwise nothing pinned adds "(auto)", and a pinned node
      // other than the one in use adds the unavailable note.
      if (now != kChainExit) {
        if (!report.fixed_node)
          suffix = L("（自动）", " (auto)");
        else if (*report.fixed_node != now)
          suffix = L("（所选节点不可用，临时使用）", " (selected node unavailable, using this)");
      }
      view.status_text = label + suffix;
      // Delay 0 means unknown and is left off. Example: now "Tokyo", nothing pinned, delay 85
      // gives "Tokyo (auto) (85ms)" in English.
      if (delay >= 1) *view.status_text += " (" + std::to_string(delay) + "ms)";
    }
  } else {
    // status_text stays unset while the core is stopped.
    view.exit_ip_title = L("出口 IP: —（内核未运行）", "Exit IP: — (core not running)");
  }

  view.system_proxy_checked = report.system_proxy;
  if (report.system_proxy)
    view.system_proxy_title =
        running ? L("系统代理: 已开启 ✓", "System proxy: on ✓")
                : L("系统代理: 残留（内核已停）", "System proxy: left on (core stopped)");
  else
    view.system_proxy_title =
        L("系统代理: 未开启（浏览器不会走代理）", "System proxy: off (browsers bypass proxy)");
  return view;
}

std::optional<TrafficSample> traffic_sample_worker(const WorkerEnv& env) {
  // None when the request or its parsing fails, or when either total is missing.
  std::optional<JsonValue> answer = env.controller_json("/connections", kTrafficLimit);
  if (!answer) return std::nullopt;
  std::optional<int64_t> down = int64_member(*answer, "downloadTotal");
  std::optional<int64_t> up = int64_member(*answer, "uploadTotal");
  if (!down || !up) return std::nullopt;
  // Stamped when the answer has been parsed, not when it was requested.
  return TrafficSample{*down, *up, std::chrono::steady_clock::now()};
}

std::optional<TrafficRates> traffic_rates(const std::optional<TrafficSample>& previous,
                                          const TrafficSample& sample) {
  // Without a previous sample, or with a total smaller than before, no rate is given.
  if (!previous || sample.download_total < previous->download_total ||
      sample.upload_total < previous->upload_total)
    return std::nullopt;
  // Example: totals that rise by 3,000,000 and 600,000 bytes over 1.5 s give 2,000,000 and 400,000
  // bytes per second; the same rise over 0.2 s is divided by 0.5 instead.
  double seconds = std::chrono::duration<double>(sample.taken_at - previous->taken_at).count();
  // Two samples close together (a late timer tick) must not inflate the rate.
  if (seconds < kSampleFloorSeconds) seconds = kSampleFloorSeconds;
  return TrafficRates{
      static_cast<double>(sample.download_total - previous->download_total) / seconds,
      static_cast<double>(sample.upload_total - previous->upload_total) / seconds};
}

void auto_select_worker(const WorkerEnv& env) {
  runtime::ControllerRequest asked;
  // controller_json only makes GET requests, so this DELETE is built by hand, with the secret read
  // anew.
  asked.method = "DELETE";
  asked.path = "/proxies/PROXY";
  asked.secret = env.secret();
  // Sent straight to the controller with no proxy.
  net::HttpRequest request = runtime::http_request_for(asked);
  // The answer does not matter: the next status poll shows the group's choice.
  (void)env.http(request, kControllerLimit, std::nullopt);
}

void select_node_worker(const WorkerEnv& env, const std::string& node) {
  // The main selection group is named one way or the other; both are asked.
  for (const char* group : {"PROXY", kManualGroup})
    (void)env.run("/bin/bash", {env.dir + "/" + runtime::kServiceScript, "use", group, node},
                  kScriptLimit);
}

CommandOutput verify_node_worker(const WorkerEnv& env) {
  // Arguments by position: the mixed port, the controller address, an empty string and the second
  // group's name.
  return env.run("/bin/bash",
                 {env.dir + "/" + runtime::kVerifyNodeScript, "7890", runtime::kControllerAddress,
                  "", kManualGroup},
                 kScriptLimit);
}

// Splits on Unicode whitespace and returns the first word of two or more characters that starts
// with 'v' and a digit; "x v1.19.0 linux" gives "v1.19.0", while "version 2" gives none.
std::optional<std::string> version_word(std::string_view output) {
  size_t pos = 0;
  while (pos < output.size()) {
    // The value is used as the byte length of the space at pos, 0 for none, so multibyte spaces
    // are skipped whole.
    if (size_t space = unicode_space_at(output, pos)) {
      pos += space;
      continue;
    }
    size_t start = pos;
    while (pos < output.size() && unicode_space_at(output, pos) == 0) ++pos;
    std::string_view word = output.substr(start, pos - start);
    if (word.size() > 1 && word[0] == 'v' && word[1] >= '0' && word[1] <= '9')
      return std::string(word);
  }
  return std::nullopt;
}

CoreVersion core_version_worker(const WorkerEnv& env) {
  std::string path = env.dir + "/" + runtime::kCoreProgram;
  // A missing path, one that is no regular file, or one with no execute bit for anyone counts as
  // not installed, and nothing is run.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0)
    return {CoreVersion::Kind::not_installed, {}};
  CommandOutput output = env.run(path, {"-v"}, kVersionLimit);
  std::optional<std::string> word = version_word(output.output);
  // A word counts only with exit status 0; -2 is the runner's timeout status, and every other
  // outcome, including a word with a non-zero status, is unreadable.
  if (word && output.status == 0) return {CoreVersion::Kind::found, *word};
  if (output.status == -2) return {CoreVersion::Kind::timed_out, {}};
  return {CoreVersion::Kind::unreadable, {}};
}

std::string core_version_text(const CoreVersion& version) {
  switch (version.kind) {
    case CoreVersion::Kind::found:
      return "mihomo " + version.word;
    case CoreVersion::Kind::not_installed:
      return L("未安装", "not installed");
    case CoreVersion::Kind::timed_out:
      return L("读取超时", "timed out");
    case CoreVersion::Kind::unreadable:
      // unreadable falls through to the shared return below, so every kind yields a text.
      break;
  }
  return L("无法读取", "unreadable");
}

std::string about_header(const std::optional<std::string>& version,
                         const std::optional<std::string>& build) {
  std::string unknown = L("未知", "unknown");
  return filled("应用版本：{}（构建 {}）", "App version: {} (build {})",
                {version.value_or(unknown), build.value_or(unknown)});
}

std::string about_text(const std::string& header, const CoreVersion& version,
                       const std::optional<std::string>& app_version, bool has_updates) {
  std::string text = header + L("\n内核版本：", "\nCore version: ") + core_version_text(version);
  // An app upgrade outranks rule data: a known version names it, an empty one gives the generic
  // line, and has_updates counts only when there is no app version.
  if (app_version && !app_version->empty())
    text += filled("\n\n🆕 发现新版本 {}，可在升级中心升级。",
                   "\n\n🆕 Version {} is available in the Upgrade Center.", {*app_version});
  else if (app_version)
    text += L("\n\n🆕 发现新版本，可在升级中心升级。",
              "\n\n🆕 A new version is available in the Upgrade Center.");
  else if (has_updates)
    text += L("\n\n🆕 规则库有可用更新。", "\n\n🆕 Rule data updates are available.");
  return text;
}

std::string about_second_button(bool has_updates) {
  return has_updates ? L("立即升级…", "Upgrade Now…") : L("升级中心…", "Upgrade Center…");
}

std::string node_verification_title() {
  return L("节点验证结果", "Node Verification");
}

}  // namespace qorvane::app
