/*
 * Turns the helper's "chain status" and "chain enable/disable" output into what the Chain Proxy
 * window shows, without widgets. Both readers parse the output as a JSON object first. A missing
 * object or a non-zero exit status falls back to the answer's "error" text or to a fixed message.
 * chainApplyPlan decides, from the two selections and the check box, whether to refuse or which
 * arguments to run.
 */
#include "QorvaneUI/NodeProbeWindow/ChainWindowModel.h"

#include "QorvaneUI/Shell/AppLanguage.h"
#include "base/json.h"

namespace qorvane::ui {

namespace {

// The output when it is a JSON object.
std::optional<JsonValue> answerObject(const std::string& output) {
  // A parse failure and an answer that is not an object both give none. Callers then treat the
  // output as carrying no "error" text.
  auto parsed = parse_json(output);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

// The names when the answer's "names" is a list of texts.
std::optional<std::vector<std::string>> namesOf(const JsonValue& answer) {
  // A missing "names" key, or one that is not an array, rejects the answer. So does a single entry
  // that is not text (checked in the loop), so a mixed list never fills the pop-ups.
  const JsonValue* names = answer.get("names");
  if (names == nullptr || !names->is_array()) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(names->size());
  for (const JsonValue& name : names->as_array()) {
    if (!name.is_string()) return std::nullopt;
    list.push_back(name.as_string());
  }
  return list;
}

// A linear search in which the first equal name wins, so with duplicates the earlier item is
// selected.
std::optional<size_t> indexOf(const std::vector<std::string>& names, const std::string* name) {
  if (name == nullptr) return std::nullopt;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return i;
  return std::nullopt;
}

}  // namespace

ChainWindowTexts chainWindowTexts() {
  return {
      L("Qorvane · 链式代理", "Qorvane · Chain Proxy"),
      L("链式代理", "Chain Proxy"),
      L("流量先经过入口，再由出口连接目标网站。",
        "Traffic goes through the entry node first, then the exit node connects to the site."),
      L("启用链式代理", "Enable chain proxy"),
      L("入口节点", "Entry node"),
      "↓",
      L("出口节点", "Exit node"),
      L("正在读取节点…", "Reading nodes…"),
      L("保存并应用", "Save & Apply"),
      L("只影响走代理的流量，直连和拦截规则保留；开启后可在节点测速中检测整条链路。",
        "Only affects proxied traffic; direct and block rules still apply. Once on, the whole "
        "chain can be tested in Node Speed Test."),
  };
}

std::vector<std::string> chainStatusArguments(const std::string& home) {
  return {"chain", "status", "--home", home};
}

ChainLoadState chainLoadState(const RunResult& status) {
  ChainLoadState state;
  std::optional<JsonValue> answer = answerObject(status.out);
  std::optional<std::vector<std::string>> names;
  // Names are read only when the helper exited with 0. Otherwise the answer is used only for its
  // "error" text.
  if (status.status == 0 && answer) names = namesOf(*answer);
  if (!names) {
    const std::string* error = answer ? answer->get_string("error") : nullptr;
    state.status = error ? *error
                         : L("无法读取节点，请先添加订阅。",
                             "Could not read nodes. Add a subscription first.");
    return state;
  }
  state.names = std::move(*names);
  // With names A, B, C, an entry of "C" and no exit known, entry becomes 2 and exit becomes 1. The
  // exit defaults to the second item so the window does not open with entry equal to exit; with a
  // single name it stays 0.
  if (auto entry = indexOf(state.names, answer->get_string("entry"))) state.entry = *entry;
  if (auto exit = indexOf(state.names, answer->get_string("exit")))
    state.exit = *exit;
  else if (state.names.size() >= 2)
    state.exit = 1;
  state.enabled = is_true(answer->get("enabled"));
  // Two names are the least a chain can use, so with fewer, Save stays off and the status says
  // why.
  state.saveEnabled = state.names.size() >= 2;
  if (state.names.size() < 2)
    state.status = L("至少需要两个代理节点。", "At least two proxy nodes are needed.");
  else if (state.enabled)
    state.status = L("链式代理已开启。", "Chain proxy is on.");
  else
    state.status = L("链式代理未开启。选择入口和出口后保存。",
                     "Chain proxy is off. Choose an entry and exit node, then save.");
  return state;
}

std::optional<std::variant<ChainApplyRefused, ChainApplyRun>> chainApplyPlan(
    const std::string& home, const std::optional<std::string>& entry,
    const std::optional<std::string>& exit, bool enabled) {
  // Either selection missing means none, so the caller shows nothing.
  if (!entry || !exit) return std::nullopt;
  // Equal names are refused only when enabling; disabling passes them on.
  if (enabled && *entry == *exit)
    return ChainApplyRefused{
        L("入口和出口请选择不同的节点。", "Choose different entry and exit nodes.")};
  // Both names go to "disable" too.
  return ChainApplyRun{{"chain", enabled ? "enable" : "disable", "--home", home, "--entry", *entry,
                        "--exit", *exit}};
}

std::string chainApplyingText() {
  return L("正在校验并应用链式设置…", "Checking and applying chain settings…");
}

ChainApplyOutcome chainApplyOutcome(const RunResult& result) {
  std::optional<JsonValue> answer = answerObject(result.out);
  // A non-zero exit status always fails, showing the helper's "error" text when the output carries
  // one.
  if (result.status != 0) {
    const std::string* error = answer ? answer->get_string("error") : nullptr;
    return {error ? *error
                  : L("链式设置失败，请检查配置。", "Chain settings failed. Check the configuration."),
            StatusTone::failure, false};
  }
  // Exit status 0 is saved either way. Only an "applied" value of true says the running proxy has
  // picked it up.
  if (answer && is_true(answer->get("applied")))
    return {L("已保存并应用。新连接使用更新后的链路。",
              "Saved and applied. New connections use the updated chain."),
            StatusTone::success, true};
  return {L("已保存，下次启动代理时生效。", "Saved. Takes effect next time the proxy starts."),
          StatusTone::success, true};
}

}  // namespace qorvane::ui
