// subscription test|fetch|update|save [URL]
#include "helper/commands/subscription.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "base/file_io.h"
#include "base/text.h"
#include "base/unicode.h"
#include "helper/chain_carry_over.h"
#include "helper/commands.h"
#include "helper/runtime_change.h"
#include "model/chain.h"
#include "model/config_file.h"
#include "model/node_store.h"
#include "model/subscription_body.h"
#include "model/url.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

const char kUsage[] = "usage: qorvane-helper subscription test|fetch|update|save [URL]\n";

const TextPair kNoUrl{"尚未设置订阅地址。", "No subscription URL set yet."};
const TextPair kInvalidUrl{"请输入有效的 http:// 或 https:// 订阅地址。",
                           "Enter a valid http:// or https:// subscription URL."};
const TextPair kDownloadFailed{"订阅下载失败或超时，请检查网络后重试。",
                               "Subscription download failed or timed out. Check your network and "
                               "try again."};
const TextPair kCurlFailed{
    "订阅下载失败（curl {}），请检查网络或服务器证书。",
    "Subscription download failed (curl {}). Check your network or the server certificate."};
const TextPair kHttpStatus{"订阅服务器返回 HTTP {}。", "The subscription server returned HTTP {}."};
const TextPair kUnknownStatus{"未知", "unknown"};

const TextPair kFetching{"→ 拉取订阅…", "→ Fetching subscription…"};
const TextPair kParsed{"✓ {}，解析出 {} 个节点", "✓ {}: parsed {} nodes"};
const TextPair kSkipped{"! 跳过 {} 条不支持或无效的链接",
                        "! Skipped {} unsupported or invalid links"};
const TextPair kCoreCheckPassed{"✓ 内核节点检查通过", "✓ Core node check passed"};
const TextPair kTestPassed{"✓ 订阅测试通过；订阅地址、节点和代理状态均未修改",
                           "✓ Subscription test passed; the URL, nodes and proxy state were not "
                           "changed"};
const TextPair kCustomNodesDropped{
    "! 以下自定义节点与订阅节点重名，本次未加载：",
    "! These custom nodes share a name with subscription nodes and were not loaded: "};
const TextPair kSaved{"✓ 订阅已保存，新节点已生效", "✓ Subscription saved; new nodes are active"};

const TextPair kRecovered{
    "订阅更新未生效，已恢复原订阅与节点，请检查代理配置或端口占用。",
    "The subscription update did not take effect; the previous subscription and nodes were "
    "restored. Check the proxy config or port conflicts."};
const TextPair kRecoveryIncomplete{"更新失败，自动恢复未完成：{}。",
                                   "Update failed and automatic recovery was incomplete: {}."};
const TextPair kStepStopNew{"停止新服务", "stopping the new service"};
const TextPair kStepRestoreFiles{"恢复配置文件", "restoring config files"};
const TextPair kStepRestartOld{"恢复原服务", "restoring the previous service"};
const TextPair kListSeparator{"、", ", "};

// A progress line, flushed at once: the download can take half a minute, and
// the failure line on standard error must not overtake it.
void say(const std::string& line) {
  write_out(line + "\n");
  std::fflush(stdout);
}

std::string joined(const std::vector<std::string>& items) {
  std::string separator = pick_text(kListSeparator), text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

bool has_white_space(std::string_view text) {
  for (size_t pos = 0; pos < text.size();)
    if (is_unicode_space(next_code_point(text, pos))) return true;
  return false;
}

// Downloads url into a stage folder, which is gone when this returns.
Result<std::string, std::string> download_body(const std::string& home, const std::string& url,
                                               const FetchOptions& options) {
  auto stage = make_temp_folder(runtime::kSubscriptionStagePrefix, home);
  if (!stage) return fail(stage.error());
  say(pick_text(kFetching));
  const std::string response = stage->join("response");
  // curl's --max-filesize cannot stop a body whose size is not announced, so
  // the file is watched while curl writes it.
  auto oversized = [&response] { return file_stamp(response).size > kSubscriptionByteLimit; };
  RunOutcome run = options.run(kCurlProgram, subscription_curl_arguments(url, response, options),
                               options.deadline_seconds, oversized);
  if (run.cancelled) return fail(pick_text(kSubscriptionSizeRefused));
  if (run.timed_out || !run.exited) return fail(pick_text(kDownloadFailed));
  if (run.code != 0) return fail(format_text(pick_text(kCurlFailed), {std::to_string(run.code)}));
  std::string status(trim_unicode_space(to_valid_utf8(run.output)));
  if (status != "200")
    return fail(
        format_text(pick_text(kHttpStatus), {status.empty() ? pick_text(kUnknownStatus) : status}));
  // One byte past the limit is enough for the parser to refuse the body.
  auto body = read_file_bytes(response, kSubscriptionByteLimit + 1);
  return body ? std::move(body).value() : std::string();
}

// The two provider files of a new node list.
struct NodeFiles {
  std::string subscription;  // providers/subscription.yaml: the downloaded nodes
  std::string effective;     // providers/nodes.yaml: merged with the user's nodes
};

// The node files and the chain plan of the fetched nodes, read and computed
// under the writer lock; printing the custom names the subscription pushed out.
Result<std::pair<NodeFiles, FilePlan>, std::string> plan_node_files(const std::string& home,
                                                                    FetchedNodes& fetched,
                                                                    JsonArray& effective) {
  // A damaged store counts as no own nodes; one that stands there unread
  // would drop them from the node list and turn the chain off, so it stops
  // the command before anything is written.
  auto custom = load_custom_nodes(home);
  if (!custom && custom.error().unreadable) return fail(std::move(custom).error().message);
  CustomNodes own = custom ? std::move(*custom) : CustomNodes{};
  MergedNodes merged = merge_node_lists(fetched.nodes, own);
  if (!merged.dropped.empty()) say(pick_text(kCustomNodesDropped) + joined(merged.dropped));
  NodeFiles files;
  // Without edits or dropped names the merged list is the subscription's
  // followed by the own nodes: its text extends the checked one.
  if (merged.edits == 0 && merged.dropped.empty())
    files.effective = extend_node_list_proxies(fetched.text, own.added);
  else
    files.effective = node_list_proxies(merged.nodes);
  files.subscription = std::move(fetched.text);

  auto chain_plan = reapply_chain(home, merged.nodes);
  if (!chain_plan) return fail(std::move(chain_plan).error());
  effective = std::move(merged.nodes);
  return std::pair{std::move(files), std::move(chain_plan).value()};
}

// fetch: the node files first, then the chain files; what was written stays.
Outcome fetch_files(const std::string& home, FetchedNodes& fetched) {
  runtime::ChangeSteps steps;
  steps.name = "subscription fetch";
  steps.compute = [&](runtime::FileTransaction&) -> Status {
    JsonArray effective;
    auto planned = plan_node_files(home, fetched, effective);
    if (!planned) return fail(std::move(planned).error());
    const auto& [files, chain_plan] = *planned;
    Status written =
        write_config_file(join_path(home, runtime::kSubscriptionNodesFile), files.subscription);
    if (written)
      written = write_config_file(join_path(home, runtime::kEffectiveNodesFile), files.effective);
    for (const auto& [path, content] : chain_plan) {
      if (!written) break;
      written = write_config_file(path, content);
    }
    return written;
  };
  return run_helper_change(home, steps);
}

Outcome update_transaction(const SubscriptionOps& ops, const std::string& url,
                           FetchedNodes& fetched) {
  const std::string& home = ops.home;
  const std::string run_file = join_path(home, runtime::kRunConfigFile);
  JsonArray effective;
  bool running = false;
  std::vector<std::string> unfinished;
  // The service script runs under this change's lock and is handed it.
  const runtime::WriterLock* held = nullptr;
  auto service = [&](const char* action) { return ops.run_service_script(action, held); };

  runtime::ChangeSteps steps;
  steps.name = "subscription";
  steps.compute = [&](runtime::FileTransaction& change) -> Status {
    held = &change.lock();
    auto planned = plan_node_files(home, fetched, effective);
    if (!planned) return fail(std::move(planned).error());
    const auto& [files, chain_plan] = *planned;
    running = ops.core_is_running();
    // Written in this order; the service script writes the run copy when it
    // starts the core unless the chain plan does.
    change.write(join_path(home, runtime::kSubscriptionNodesFile), files.subscription);
    change.write(join_path(home, runtime::kEffectiveNodesFile), files.effective);
    change.write(join_path(home, runtime::kSubscriptionUrlFile), url);
    for (const auto& [path, content] : chain_plan) change.write(path, content);
    if (chain_plan.find(run_file) == chain_plan.end()) change.cover(run_file);
    return {};
  };
  steps.before_writes = [&]() -> Status {
    if (running && !service("stop")) return fail(std::string());
    return {};
  };
  steps.after_writes = [&]() -> Status {
    if (!service("start") || !ops.wait_for_node_list(effective)) return fail(std::string());
    return {};
  };
  // The new service goes before the files go back; the old one comes back after.
  steps.before_roll_back = [&](runtime::ChangeStep step) {
    if (step == runtime::ChangeStep::after_writes && !service("stop"))
      unfinished.push_back(pick_text(kStepStopNew));
  };
  steps.rolled_back = [&](const runtime::ChangeEnd& end) -> std::string {
    if (end.step == runtime::ChangeStep::begin) return pick_text(kWriteConfigFailed);
    if (!end.report.complete()) unfinished.push_back(pick_text(kStepRestoreFiles));
    const bool restart = end.step != runtime::ChangeStep::before_writes;
    if (running && restart && !service("start")) unfinished.push_back(pick_text(kStepRestartOld));
    if (unfinished.empty()) return pick_text(kRecovered);
    return format_text(pick_text(kRecoveryIncomplete), {joined(unfinished)});
  };
  Outcome done = run_helper_change(home, steps);
  if (!done) return done;
  say(pick_text(kSaved));
  return {};
}

}  // namespace

bool is_valid_subscription_url(const std::string& url) {
  if (has_white_space(url)) return false;
  auto parsed = parse_http_url(url);
  return parsed && parsed->port != uint16_t{0};
}

std::vector<std::string> subscription_curl_arguments(const std::string& url,
                                                     const std::string& response,
                                                     const FetchOptions& options) {
  // Node credentials must not travel in clear after an https start.
  auto parsed = parse_http_url(url);
  const bool https = parsed && parsed->scheme == "https";
  return {"-sS", "-L", "--proto", "=http,https", "--proto-redir", https ? "=https" : "=http,https",
          "--connect-timeout", std::to_string(options.connect_timeout_seconds), "--max-time",
          std::to_string(options.max_time_seconds), "--max-filesize",
          std::to_string(kSubscriptionByteLimit), "-A", "mihomo/1.19.32", "-o", response, "-w",
          "%{http_code}",
          // Brackets and braces in an address are its own characters, never
          // ranges or lists of further addresses.
          "--globoff", url};
}

Result<FetchedNodes, std::string> fetch_subscription(const std::string& home,
                                                     const std::string& url,
                                                     const FetchOptions& options) {
  if (!is_valid_subscription_url(url)) return fail(pick_text(kInvalidUrl));
  auto body = download_body(home, url, options);
  if (!body) return fail(std::move(body).error());
  auto parsed = parse_subscription(*body);
  if (!parsed) return fail(std::move(parsed).error());
  say(format_text(pick_text(kParsed), {parsed->format, std::to_string(parsed->nodes.size())}));
  if (!parsed->skipped.empty())
    say(format_text(pick_text(kSkipped), {std::to_string(parsed->skipped.size())}));
  FetchedNodes fetched{std::move(parsed->nodes), {}};
  fetched.text = node_list_proxies(fetched.nodes);
  Outcome checked = options.check_nodes(home, fetched.text);
  if (!checked) return fail(std::move(checked).error());
  say(pick_text(kCoreCheckPassed));
  return fetched;
}

SubscriptionOps subscription_command_operations(const std::string& home,
                                                const FetchOptions& options) {
  SubscriptionOps ops = subscription_operations(home);
  ops.fetch_subscription = [home, options](const std::string& url) {
    return fetch_subscription(home, url, options);
  };
  return ops;
}

Outcome subscription_command(const SubscriptionOps& ops, SubscriptionAction action,
                             const std::optional<std::string>& given) {
  const std::string& home = ops.home;
  std::string url;
  if (given) {
    url = *given;
  } else {
    auto saved = read_text_lossy(join_path(home, runtime::kSubscriptionUrlFile),
                                 runtime::kSmallFileReadLimit);
    if (!saved) return fail(pick_text(kNoUrl));
    url = std::string(trim_unicode_space(*saved));
  }

  auto fetched = ops.fetch_subscription(url);
  if (!fetched) return fail(std::move(fetched).error());
  if (action == SubscriptionAction::test) {
    say(pick_text(kTestPassed));
    return {};
  }

  // The lock is taken after the download: a slow server holds up no other change.
  if (action == SubscriptionAction::update) return update_transaction(ops, url, *fetched);
  return fetch_files(home, *fetched);
}

int run_subscription(const CommandLine& line) {
  std::string action = line.action();
  SubscriptionAction chosen;
  if (action == "test") {
    chosen = SubscriptionAction::test;
  } else if (action == "fetch") {
    chosen = SubscriptionAction::fetch;
  } else if (action == "update" || action == "save") {
    chosen = SubscriptionAction::update;
  } else {
    return print_usage(kUsage);
  }
  if (line.positionals.size() > 2) return print_usage(kUsage);
  std::optional<std::string> url;
  if (line.positionals.size() > 1) url = line.positionals[1];
  std::string home = resolve_home(line);
  Outcome done = subscription_command(subscription_command_operations(home), chosen, url);
  if (done) return 0;
  write_err("✗ " + done.error() + "\n");
  return 1;
}

}  // namespace qorvane
