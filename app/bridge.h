// The main program's wrappers over the UI module's C interface: they take
// the module's C strings back (and release them) and turn them into the main
// program's own records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appcore/login_state.h"
#include "base/json.h"
#include "base/result.h"

namespace qorvane::app {

// Disabled, enabled, requires approval, unavailable; login_state_word gives
// the word of each.
using appcore::login_state_word;
using LoginState = appcore::LoginState;

// A module string as text (invalid UTF-8 replaced by U+FFFD), released with
// qor_free; none for a null pointer.
std::optional<std::string> take_c_string(char* text);

// The launch-at-login state; a text that is none of the four words is unavailable.
LoginState login_state();

// One probe row as the module reports it.
struct ProbeRow {
  std::string name;
  std::string title;
  std::string indicator;         // "unknown", "testing", "good", "slow", "failed", "paused"
  std::string indicator_title;   // the indicator's text in the current language
  std::string speed;             // the download speed cell's text
  std::optional<int64_t> delay;  // ms, when measured

  bool operator==(const ProbeRow&) const = default;
};

struct ProbesState {
  std::vector<ProbeRow> rows;
  int64_t interval_minutes = 3;
  bool checking = false;     // a latency round runs
  bool downloading = false;  // a download test runs
  bool chain_enabled = false;

  bool operator==(const ProbesState&) const = default;
};

struct UpgradesState {
  bool has_updates = false;
  std::optional<std::string> app_version;  // the application version on offer

  bool operator==(const UpgradesState&) const = default;
};

// take_c_string, then the text as one JSON document; null for a null
// pointer or text that does not parse.
JsonValue take_c_json(char* text);

// The probe state document read leniently: anything but an object is the
// empty state; a row that is no object has empty texts; texts of another
// type are empty; delay and interval_minutes only as integers (12.0 is no
// delay); the flags only when exactly true.
ProbesState read_probes_state(const JsonValue& document);
// has_updates only when exactly true, app_version only as a string.
UpgradesState read_upgrades_state(const JsonValue& document);

// The module's probe and upgrade states now.
ProbesState probes_state();
UpgradesState upgrades_state();

// Turns launch at login on or off: the state reached, or the module's
// message (empty when it gave none).
Result<LoginState, std::string> set_login_enabled(bool enable);

// Prepares the runtime folder: whether files were installed, or the message.
Result<bool, std::string> prepare_runtime();

// Draws the upgrade center's preview into a PNG file; true when it was written.
bool render_upgrade_center(const std::string& path, bool preview_progress,
                           bool preview_application);

// After prepare_runtime: fine when it installed files or mihomoctl.sh in
// the runtime folder has an execute bit; else "This build does not include
// runtime components."
Result<void, std::string> check_runtime_components(bool installed);

}  // namespace qorvane::app
