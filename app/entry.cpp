#include "app/entry.h"

#include <stdlib.h>

#include <QApplication>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "app/bridge.h"
#include "app/delegate.h"
#include "app/language.h"
#include "app/menu.h"
#include "app/status_menu.h"
#include "appqt/user_defaults.h"
#include "base/environment.h"
#include "desktop/QuitSignals.h"
#include "desktop/ReopenChannel.h"

namespace qorvane::app {

namespace {

bool has_argument(const std::vector<std::string>& arguments, std::string_view option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

// Qt's own diagnostics (fonts, the platform plugin) are no output of a mode.
void drop_message(QtMsgType, const QMessageLogContext&, const QString&) {}

// Runs work with an application object that never reaches a screen: the
// offscreen platform unless QT_QPA_PLATFORM names another, no icon, no window.
bool offscreen(const std::function<bool()>& work) {
  if (environment_value("QT_QPA_PLATFORM").value_or("").empty())
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QtMessageHandler previous = qInstallMessageHandler(drop_message);
  bool done = false;
  if (qApp != nullptr) {
    done = work();
  } else {
    // Qt reads no option of ours: the mode's arguments stay the mode's.
    int argc = 1;
    char name[] = "Qorvane";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    done = work();
  }
  qInstallMessageHandler(previous);
  return done;
}

std::optional<int> render_mode(const std::vector<std::string>& arguments) {
  auto option = std::find(arguments.begin(), arguments.end(), "--render-upgrade-center");
  if (option == arguments.end()) return std::nullopt;
  if (std::next(option) == arguments.end()) return 2;
  const std::string& path = *std::next(option);
  bool progress = has_argument(arguments, "--preview-progress");
  bool application = has_argument(arguments, "--preview-application");
  return offscreen([&] { return render_upgrade_center(path, progress, application); }) ? 0 : 1;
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

// The menu as just built, without the application running: no status item,
// no refresh, the node submenu from what the probes hold right now.
int menu_structure_mode(const std::vector<std::string>& arguments, std::ostream& out) {
  auto controller = std::make_shared<QorvaneController>(AppServices{}, arguments);
  std::shared_ptr<AppState> state = new_app_state(controller);
  build_menu(*state);
  out << menu_structure_json(*state->menu) << '\n';
  return 0;
}

}  // namespace

std::optional<int> run_exit_mode(const std::vector<std::string>& arguments, std::ostream& out,
                                 std::ostream& err) {
  if (std::optional<int> status = render_mode(arguments)) return status;
  if (has_argument(arguments, "--prepare-runtime")) return prepare_mode(out, err);
  if (arguments.size() >= 2) {
    std::optional<int> status = login_mode(arguments[1], out, err);
    if (status) return status;
  }
  if (has_argument(arguments, "--menu-structure")) return menu_structure_mode(arguments, out);
  return std::nullopt;
}

int run_application(int& argc, char** argv, const std::vector<std::string>& arguments) {
  desktop::ReopenChannel channel(
      desktop::reopenChannelName(appqt::user_defaults()->fileName().toStdString()));
  if (channel.claim() == desktop::ReopenChannel::Claim::handed_over) return 0;

  QApplication application(argc, argv);
  auto controller = std::make_shared<QorvaneController>(desktop_services(), arguments);
  store_controller(controller);
  QObject::connect(&application, &QCoreApplication::aboutToQuit,
                   [controller] { controller->applicationWillTerminate(); });
  channel.listen([controller] { controller->applicationShouldHandleReopen(); });
  // Ended from outside, the application ends as from its menu: no window
  // may hold it up.
  desktop::QuitSignals quit_signals([](int) { end_application(); });
  QTimer::singleShot(0, [controller] { controller->applicationDidFinishLaunching(); });
  application.exec();
  // The state's menus, timers and tray go while Qt still runs.
  channel.stopListening();
  release_cells();
  return 0;
}

}  // namespace qorvane::app
