// What the Chain Proxy window shows and runs, without widgets: its texts,
// the helper's command words, how a "chain status" answer fills the window,
// whether and how an apply runs, and what its answer shows.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QorvaneUI/Shell/Appearance.h"
#include "QorvaneUI/Shell/CoreShell.h"

namespace qorvane::ui {

// Seconds the helper may take to report and to apply the chain.
inline constexpr double kChainStatusLimit = 10;
inline constexpr double kChainApplyLimit = 90;

// The texts fixed when the window is built, in the language of that moment.
struct ChainWindowTexts {
  std::string windowTitle;
  std::string heading;
  std::string description;
  std::string enabled;
  std::string entryLabel;
  std::string arrow;
  std::string exitLabel;
  std::string firstStatus;
  std::string save;
  std::string note;
};
ChainWindowTexts chainWindowTexts();

// "chain", "status", "--home", home.
std::vector<std::string> chainStatusArguments(const std::string& home);

// The window after the status answer. Without names the pop-ups stay empty
// and saving stays off.
struct ChainLoadState {
  std::vector<std::string> names;
  size_t entry = 0;  // selected item of each pop-up
  size_t exit = 0;
  bool enabled = false;
  bool saveEnabled = false;
  std::string status;  // the colour stays as it was

  bool operator==(const ChainLoadState&) const = default;
};
ChainLoadState chainLoadState(const RunResult& status);

// An apply that runs nothing: the message to show in red.
struct ChainApplyRefused {
  std::string status;
};
// An apply to run: the helper's arguments.
struct ChainApplyRun {
  std::vector<std::string> arguments;
};
// entry and exit: the selected names (none when a pop-up has no selection).
// No choice at all gives neither.
std::optional<std::variant<ChainApplyRefused, ChainApplyRun>> chainApplyPlan(
    const std::string& home, const std::optional<std::string>& entry,
    const std::optional<std::string>& exit, bool enabled);
// The status line while an apply runs.
std::string chainApplyingText();

struct ChainApplyOutcome {
  std::string status;
  StatusTone tone = StatusTone::failure;
  bool saved = false;  // the saved callback is due

  bool operator==(const ChainApplyOutcome&) const = default;
};
ChainApplyOutcome chainApplyOutcome(const RunResult& result);

}  // namespace qorvane::ui
