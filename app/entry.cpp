#include "app/entry.h"

#include <algorithm>

#include "app/bridge.h"
#include "app/language.h"

namespace qorvane::app {

namespace {

bool has_argument(const std::vector<std::string>& arguments, std::string_view option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

int prepare_mode(std::ostream& out, std::ostream& err) {
  Result<bool, std::string> prepared = prepare_runtime();
  if (!prepared) {
    err << prepared.error() << '\n';
    return 1;
  }
  Result<void, std::string> checked = check_runtime_components(*prepared);
  if (!checked) {
    err << checked.error() << '\n';
    return 1;
  }
  out << pick_app_text("运行组件已就绪", "Runtime components ready") << '\n';
  return 0;
}

std::optional<int> login_mode(const std::string& option, std::ostream& out, std::ostream& err) {
  if (option == "--enable-login" || option == "--disable-login") {
    // The state the change reached is not printed: it is asked afresh below.
    Result<LoginState, std::string> changed = set_login_enabled(option == "--enable-login");
    if (!changed) {
      err << changed.error() << '\n';
      return 1;
    }
  } else if (option != "--login-status") {
    return std::nullopt;
  }
  LoginState state = login_state();
  out << login_state_word(state) << '\n';
  return state == LoginState::requires_approval ? 2 : 0;
}

}  // namespace

std::optional<int> run_exit_mode(const std::vector<std::string>& arguments, std::ostream& out,
                                 std::ostream& err) {
  if (has_argument(arguments, "--prepare-runtime")) return prepare_mode(out, err);
  if (arguments.size() >= 2) {
    std::optional<int> status = login_mode(arguments[1], out, err);
    if (status) return status;
  }
  return std::nullopt;
}

}  // namespace qorvane::app
