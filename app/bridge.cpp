/*
 * Turns the UI module's C results into the main program's records. Each `char*` the module hands
 * back goes through `take_c_string`, which copies it as valid UTF-8 and releases it with
 * `qor_free`. `take_c_json` goes one step further and parses the copy as JSON. `read_probes_state`
 * and `read_upgrades_state` read those documents leniently, keeping defaults for anything missing.
 * Calls that can fail pass an error out-pointer, which is taken only on failure.
 */
#include "app/bridge.h"

#include <sys/stat.h>

#include "QorvaneUI/QorvaneUI.h"
#include "app/language.h"
#include "app/system.h"
#include "base/unicode.h"
#include "runtime/files.h"

namespace qorvane::app {

namespace {

// A null pointer and a word `login_state_from_word` does not know both end as unavailable.
LoginState login_state_from(const std::optional<std::string>& text) {
  if (!text) return LoginState::unavailable;
  return appcore::login_state_from_word(*text).value_or(LoginState::unavailable);
}

}  // namespace

std::optional<std::string> take_c_string(char* text) {
  if (text == nullptr) return std::nullopt;
  // The copy is made before `qor_free`, since the module's buffer cannot be read after it is
  // released.
  std::string copy = to_valid_utf8(text);
  qor_free(text);
  return copy;
}

JsonValue take_c_json(char* text) {
  std::optional<std::string> taken = take_c_string(text);
  if (!taken) return JsonValue();
  // A parse failure returns the same null value as a null pointer, so callers cannot tell the two
  // apart.
  Result<JsonValue, std::string> parsed = parse_json(*taken);
  if (!parsed) return JsonValue();
  return std::move(parsed).value();
}

namespace {

// A missing key and a value that is not a string both give the empty string.
std::string text_of(const JsonValue& object, std::string_view key) {
  const std::string* text = object.get_string(key);
  return text ? *text : std::string();
}

// None when the key is absent or when `to_int64` gives none for the value found.
std::optional<int64_t> integer_of(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.get(key);
  return value != nullptr ? value->to_int64() : std::nullopt;
}

}  // namespace

ProbesState read_probes_state(const JsonValue& document) {
  ProbesState state;
  if (!document.is_object()) return state;
  if (const JsonValue* rows = document.get("rows"); rows != nullptr && rows->is_array()) {
    for (const JsonValue& entry : rows->as_array()) {
      // get() and get_string() see nothing in a value that is no object.
      state.rows.push_back({text_of(entry, "name"), text_of(entry, "title"),
                            text_of(entry, "indicator"), text_of(entry, "indicator_title"),
                            text_of(entry, "speed"), integer_of(entry, "delay")});
    }
  }
  state.checking = is_true(document.get("checking"));
  state.downloading = is_true(document.get("downloading"));
  state.chain_enabled = is_true(document.get("chain_enabled"));
  // Without a usable integer the interval stays 3, the same as the struct's default.
  state.interval_minutes = integer_of(document, "interval_minutes").value_or(3);
  return state;
}

UpgradesState read_upgrades_state(const JsonValue& document) {
  UpgradesState state;
  if (!document.is_object()) return state;
  state.has_updates = is_true(document.get("has_updates"));
  // `app_version` stays none unless the key holds a string.
  if (const std::string* version = document.get_string("app_version")) state.app_version = *version;
  return state;
}

ProbesState probes_state() {
  return read_probes_state(take_c_json(qor_probes_state()));
}

UpgradesState upgrades_state() {
  return read_upgrades_state(take_c_json(qor_upgrades_state()));
}

LoginState login_state() {
  return login_state_from(take_c_string(qor_login_state()));
}

Result<LoginState, std::string> set_login_enabled(bool enable) {
  char* error = nullptr;
  // A null result is the failure signal; only then is the error pointer taken, which also releases
  // it.
  std::optional<std::string> reached = take_c_string(qor_login_set(enable, &error));
  if (!reached) return fail(take_c_string(error).value_or(""));
  return login_state_from(reached);
}

Result<bool, std::string> prepare_runtime() {
  char* error = nullptr;
  int32_t prepared = qor_runtime_prepare(&error);
  // -1 means failure, 1 means files were installed, and any other value means nothing was
  // installed.
  if (prepared == -1) return fail(take_c_string(error).value_or(""));
  return prepared == 1;
}

bool render_upgrade_center(const std::string& path, bool preview_progress,
                           bool preview_application) {
  // The module's zero return is the only success.
  return qor_render_upgrade_center(path.c_str(), preview_progress, preview_application) == 0;
}

Result<void, std::string> check_runtime_components(bool installed) {
  // When `prepare_runtime` installed files, the script is not checked at all.
  if (installed) return {};
  struct stat info {};
  std::string script = config_dir() + "/" + runtime::kServiceScript;
  // 0111 tests the user, group and other execute bits together: mode 0644 gives 0 and fails, while
  // 0744 gives 0100 and passes; a failed `stat` also fails.
  if (::stat(script.c_str(), &info) == 0 && (info.st_mode & 0111) != 0) return {};
  return fail(
      pick_app_text("此构建未包含运行组件。", "This build does not include runtime components."));
}

}  // namespace qorvane::app
