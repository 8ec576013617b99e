#include "app/bridge.h"

#include <sys/stat.h>

#include "QorvaneUI/QorvaneUI.h"
#include "app/language.h"
#include "app/system.h"
#include "base/unicode.h"

namespace qorvane::app {

namespace {

LoginState login_state_from(const std::optional<std::string>& text) {
  if (!text) return LoginState::unavailable;
  return appcore::login_state_from_word(*text).value_or(LoginState::unavailable);
}

}  // namespace

std::optional<std::string> take_c_string(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy = to_valid_utf8(text);
  qor_free(text);
  return copy;
}

LoginState login_state() {
  return login_state_from(take_c_string(qor_login_state()));
}

Result<LoginState, std::string> set_login_enabled(bool enable) {
  char* error = nullptr;
  std::optional<std::string> reached = take_c_string(qor_login_set(enable, &error));
  if (!reached) return fail(take_c_string(error).value_or(""));
  return login_state_from(reached);
}

Result<bool, std::string> prepare_runtime() {
  char* error = nullptr;
  int32_t prepared = qor_runtime_prepare(&error);
  if (prepared == -1) return fail(take_c_string(error).value_or(""));
  return prepared == 1;
}

Result<void, std::string> check_runtime_components(bool installed) {
  if (installed) return {};
  struct stat info {};
  std::string script = config_dir() + "/mihomoctl.sh";
  if (::stat(script.c_str(), &info) == 0 && (info.st_mode & 0111) != 0) return {};
  return fail(
      pick_app_text("此构建未包含运行组件。", "This build does not include runtime components."));
}

}  // namespace qorvane::app
