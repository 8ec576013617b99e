// chain status|enable|disable
#include "helper/commands/chain.h"

#include <sys/stat.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/text.h"
#include "helper/commands.h"
#include "helper/runtime_change.h"
#include "model/config_file.h"
#include "model/node_store.h"
#include "model/subscription_body.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

// Shown, as the whole error frame, for any action other than status, enable or disable.
const TextPair kActionError{"无法读取或应用链式配置。",
                            "Could not read or apply the chain config."};
const TextPair kConfigChanged{"配置已发生变化，请重新打开设置。",
                              "The config has changed. Reopen the settings."};
const TextPair kRolledBack{"链式设置未生效，已恢复原配置。",
                           "Chain settings did not take effect; the original config was restored."};

// Gives an empty string when the option is absent, so a missing --entry or --exit reaches
// set_chain as "".
std::string option(const CommandLine& line, const char* name) {
  const std::string* value = line.value(name);
  return value != nullptr ? *value : std::string();
}

}  // namespace

// Reads the stored chain config first and then the effective node list; if either read fails, the
// call ends with that error.
Result<JsonValue, std::string> chain_status(const std::string& home) {
  auto stored = read_chain_config(home);
  if (!stored) return fail(std::move(stored).error());
  auto nodes = load_node_file(join_path(home, runtime::kEffectiveNodesFile));
  if (!nodes) return fail(std::move(nodes).error());
  JsonValue names = JsonValue::array();
  for (const JsonValue& node : *nodes) {
    if (is_real_proxy_node(node)) names.push_back(json_string(node_name(node)));
  }
  JsonValue status = std::move(stored).value();
  // Any names the stored file carried are discarded, and the list is rebuilt from the effective
  // nodes on every call.
  status.mutable_object().remove("names");
  status.set("names", std::move(names));
  return status;
}

// Runs the switch through run_helper_change as callbacks that share the locals below by reference,
// so the start text, secret and stored config that compute reads are what rolled_back later uses
// to restore the core.
Result<JsonValue, std::string> set_chain(const std::string& home, ChainSwitch target,
                                         const std::string& entry, const std::string& exit,
                                         const ChainOps& ops) {
  const std::string run_path = join_path(home, runtime::kRunConfigFile);
  JsonValue result;
  std::string start, secret;
  JsonValue stored;
  // staged marks a fully planned change, as opposed to the off-when-off shortcut; running is
  // sampled by before_writes; reload_attempted tells rolled_back whether the core was touched.
  bool staged = false, running = false, reload_attempted = false;

  runtime::ChangeSteps steps;
  steps.name = "chain";
  steps.compute = [&](runtime::FileTransaction& change) -> Status {
    auto read_start = read_config_text(home);
    if (!read_start) return fail(std::move(read_start).error());
    start = std::move(read_start).value();
    auto nodes = load_node_file(join_path(home, runtime::kEffectiveNodesFile));
    if (!nodes) return fail(std::move(nodes).error());
    auto read_stored = read_chain_config(home);
    if (!read_stored) return fail(std::move(read_stored).error());
    stored = std::move(read_stored).value();

    // Turning off a chain that is already off writes only the chain file, directly rather than
    // through change, with enabled false and the given entry and exit; staged stays false.
    if (target == ChainSwitch::off && !chain_enabled(stored)) {
      JsonValue off = JsonValue::object();
      off.set("enabled", JsonValue::boolean(false));
      off.set("entry", json_string(entry));
      off.set("exit", json_string(exit));
      if (!write_file_atomic(join_path(home, runtime::kChainConfigFile), to_json_text(off)))
        return fail(pick_text(kWriteConfigFailed));
      result = std::move(off);
      return {};
    }

    // apply_chain rewrites the start text against the node list; its text goes to the main config
    // and its config to the chain file.
    auto rewrite = apply_chain(start, *nodes, stored, target, entry, exit);
    if (!rewrite) return fail(std::move(rewrite).error());
    secret = read_api_secret(home);
    // The run copy is the rewritten text combined with the API secret read here; rolled_back
    // reuses this secret to rebuild the run copy from the untouched start text.
    std::string run_text = run_config_text(rewrite->text, secret);

    FilePlan plan;
    plan[join_path(home, runtime::kConfigFile)] = rewrite->text;
    plan[run_path] = run_text;
    plan[join_path(home, runtime::kChainConfigFile)] = to_json_text(rewrite->config);
    // The no-tun copy is planned only when it can be read; a failing rewrite of it aborts the
    // change before anything is written.
    if (auto notun = read_text_lossy(join_path(home, runtime::kNoTunConfigFile))) {
      auto notun_rewrite = apply_chain(*notun, *nodes, stored, target, entry, exit);
      if (!notun_rewrite) return fail(std::move(notun_rewrite).error());
      plan[join_path(home, runtime::kNoTunConfigFile)] = std::move(notun_rewrite->text);
    }

    // The core validates the run text before any write is queued, so a rejected chain leaves every
    // file as it was.
    Outcome checked = ops.validate_with_core(home, run_text);
    if (!checked) return fail(std::move(checked).error());
    // A hand edit of config.yaml meanwhile; other writers wait for the lock.
    auto now = read_config_text(home);
    if (!now || *now != start) return fail(pick_text(kConfigChanged));

    // The plan's contents are moved into the transaction here; result then takes the new chain
    // config.
    for (auto& [path, content] : plan) change.write(path, std::move(content));
    result = std::move(rewrite->config);
    staged = true;
    return {};
  };
  // Whether the core runs is sampled just before the writes; a stopped core is not reloaded, and
  // the result reports applied false.
  steps.before_writes = [&]() -> Status {
    running = ops.core_is_running(home);
    return {};
  };
  // A failing reload makes the transaction roll back; reload_attempted lets rolled_back know the
  // core may already have been asked to load the new config.
  steps.after_writes = [&]() -> Status {
    if (!running) return {};
    reload_attempted = true;
    return ops.reload_core(home, run_path, result);
  };
  // The cause is not shown, only whether the old state is back.
  steps.rolled_back = [&](const runtime::ChangeEnd& end) -> std::string {
    // The checks run in order: a failure at begin, files not all restored, a core never reloaded,
    // and finally a core that must be reloaded with the old config.
    if (end.step == runtime::ChangeStep::begin) return pick_text(kWriteConfigFailed);
    if (!end.report.complete()) return pick_text(kRestoreConfigFailed);
    if (!reload_attempted) return pick_text(kRolledBack);
    // If the run copy is absent after the restore, it is recreated from the start text and secret
    // so that the core has a file to reload; a failure of this write is ignored.
    if (!target_exists(run_path)) (void)write_file_atomic(run_path, run_config_text(start, secret));
    if (!ops.reload_core(home, run_path, stored)) return pick_text(kCoreNotRestoredAfterRollBack);
    return pick_text(kRolledBack);
  };

  Status done = run_helper_change(home, steps);
  if (!done) return fail(std::move(done).error());
  // Switching off what was off writes the flag alone and reports no applied.
  if (staged) result.set("applied", JsonValue::boolean(running));
  return result;
}

// enable maps to ChainSwitch::on and disable to off; the result or the error is printed as one
// frame, with exit code 0 or 1.
int run_chain(const CommandLine& line) {
  std::string action = line.action();
  if (action != "status" && action != "enable" && action != "disable")
    return print_frame(error_frame(pick_text(kActionError)), 1);
  std::string home = resolve_home(line);
  auto result =
      action == "status"
          ? chain_status(home)
          : set_chain(home, action == "enable" ? ChainSwitch::on : ChainSwitch::off,
                      option(line, "--entry"), option(line, "--exit"), chain_operations());
  if (!result) return print_frame(error_frame(result.error()), 1);
  return print_frame(*result, 0);
}

}  // namespace qorvane
