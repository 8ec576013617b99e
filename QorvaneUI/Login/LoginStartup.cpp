/*
 * Manages launch at login through an XDG autostart desktop entry. AutostartRegistration works on
 * that one file: status reads the entry or its folder, registerItem writes the entry atomically
 * with a quoted Exec line, and unregisterItem deletes it. LoginStartupController drives any
 * LoginRegistration and reads status back after every register or unregister, so the state read
 * back decides success, and the call's own error only explains a failure. User-facing messages are
 * built with L from a Chinese and an English text.
 */
#include "QorvaneUI/Login/LoginStartup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "appcore/bundle.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/KeyFile.h"
#include "desktop/Opener.h"
#include "desktop/XdgPaths.h"

namespace qorvane::ui {

namespace {

constexpr char kEntryName[] = "qorvane.desktop";

std::string systemText(int error, const std::string& path) {
  return describe(FileError{error, path});
}

// The desktop's own switches turned the entry off.
bool switchedOffByDesktop(std::string_view text) {
  // The comparisons are exact, so "Hidden=True" or "X-GNOME-Autostart-enabled=no" still count as
  // enabled.
  return desktop::keyFileValue(text, "Desktop Entry", "Hidden") == "true" ||
         desktop::keyFileValue(text, "Desktop Entry", "X-GNOME-Autostart-enabled") == "false";
}

// A folder that can hold the entry: the nearest existing folder on its path
// is a folder this user may write to.
bool folderUsable(const std::string& folder) {
  // Climbs from the folder towards the root until stat finds something: a missing
  // ~/.config/autostart under a writable ~/.config is usable, because registerItem creates the
  // missing levels.
  std::string path = folder;
  for (;;) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
      return S_ISDIR(info.st_mode) && ::access(path.c_str(), W_OK | X_OK) == 0;
    // Any error other than ENOENT, such as EACCES or ENOTDIR, makes the folder unusable; the climb
    // also stops at "/" or ".".
    if (errno != ENOENT || path == "/" || path == ".") return false;
    path = parent_folder(path);
  }
}

// Used when register or unregister reported no error but the state read back is still not the one
// asked for; it names the autostart folder so the user can look there.
std::string notConfirmed() {
  std::string folder = autostartFolder();
  return L(format_text("自启设置未生效，请从已安装的 Qorvane.app 重试，"
                       "或检查桌面的自动启动设置（{}）。",
                       {folder}),
           format_text("The login setting didn't take effect. Retry from the installed "
                       "Qorvane.app, or check your desktop's autostart settings ({}).",
                       {folder}));
}

}  // namespace

std::string autostartFolder() {
  return join_path(desktop::xdgConfigHome(), "autostart");
}

// Two passes. The Exec pass wraps the path in double quotes, puts a backslash before each ", `, $
// and \, and doubles each %. The string pass then doubles backslashes and writes newline, tab and
// CR as \n, \t and \r. For example /opt/a$b%x becomes "/opt/a\$b%%x" and then "/opt/a\\$b%%x".
std::string autostartEntryText(const std::string& executable) {
  // Quoted as an Exec argument, then escaped as a string value.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        exec += "\\\\";
        break;
      case '\n':
        exec += "\\n";
        break;
      case '\t':
        exec += "\\t";
        break;
      case '\r':
        exec += "\\r";
        break;
      default:
        exec += c;
    }
  }
  // Registering replaces the whole file, so any Hidden or autostart switch written by the desktop
  // is gone afterwards.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Qorvane\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartRegistration::AutostartRegistration(std::string entryPath, std::string executable)
    : entryPath_(std::move(entryPath)), executable_(std::move(executable)) {}

std::shared_ptr<AutostartRegistration> AutostartRegistration::forCurrentUser() {
  return std::make_shared<AutostartRegistration>(join_path(autostartFolder(), kEntryName),
                                                 appcore::executable_path());
}

// An existing path that is not a regular file, or an entry that cannot be read, is unavailable. A
// missing entry is disabled only when its folder could hold one.
LoginStartupState AutostartRegistration::status() {
  struct stat info {};
  if (::stat(entryPath_.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return LoginStartupState::unavailable;
    Result<std::string, int> text = read_file_bytes(entryPath_);
    if (!text) return LoginStartupState::unavailable;
    return switchedOffByDesktop(*text) ? LoginStartupState::requires_approval
                                       : LoginStartupState::enabled;
  }
  // ENOTDIR and the like: something that is no folder stands on the path.
  if (errno != ENOENT) return LoginStartupState::unavailable;
  return folderUsable(parent_folder(entryPath_)) ? LoginStartupState::disabled
                                            : LoginStartupState::unavailable;
}

// Each step stops at its first failure and reports the system's text for the path that failed.
// create_directories treats an existing folder as no error.
Result<void, std::string> AutostartRegistration::registerItem() {
  std::string folder = parent_folder(entryPath_);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(systemText(ec.value(), folder));
  Result<void, FileError> written = write_file_atomic(entryPath_, autostartEntryText(executable_));
  if (!written) return fail(systemText(written.error().error, entryPath_));
  // Desktop entries are ordinary readable files.
  if (::chmod(entryPath_.c_str(), 0644) != 0) return fail(systemText(errno, entryPath_));
  return {};
}

Result<void, std::string> AutostartRegistration::unregisterItem() {
  // An entry that is already absent counts as removed.
  if (::unlink(entryPath_.c_str()) != 0 && errno != ENOENT)
    return fail(systemText(errno, entryPath_));
  return {};
}

LoginStartupController::LoginStartupController()
    : registration_(AutostartRegistration::forCurrentUser()) {}

LoginStartupController::LoginStartupController(std::shared_ptr<LoginRegistration> registration)
    : registration_(std::move(registration)) {}

LoginStartupState LoginStartupController::state() {
  return registration_->status();
}

// Enabling does nothing when the state is already enabled or requires_approval, so a switch-off
// made in the desktop is left alone. Otherwise the state read after registering decides the
// result, and registerItem's error is shown only when that state was not reached. Each status call
// here stats the file again.
Result<LoginStartupState, LoginStartupError> LoginStartupController::setEnabled(bool enable) {
  using State = LoginStartupState;
  if (enable) {
    if (registration_->status() == State::enabled ||
        registration_->status() == State::requires_approval)
      return registration_->status();
    Result<void, std::string> registered = registration_->registerItem();
    State now = registration_->status();
    if (now == State::enabled || now == State::requires_approval) return now;
    if (!registered)
      return fail(LoginStartupError{
          L("未能开启 Qorvane 的登录自启。", "Could not enable launch at login for Qorvane.") +
          "\n" + registered.error()});
    return fail(LoginStartupError{notConfirmed()});
  }
  // Any state other than disabled, including unavailable, leads to an unlink attempt. Success is
  // then judged by the state read back, as when enabling.
  if (registration_->status() == State::disabled) return State::disabled;
  Result<void, std::string> unregistered = registration_->unregisterItem();
  State now = registration_->status();
  if (now == State::disabled) return State::disabled;
  if (!unregistered)
    return fail(LoginStartupError{
        L("未能关闭 Qorvane 的登录自启。", "Could not disable launch at login for Qorvane.") +
        "\n" + unregistered.error()});
  return fail(LoginStartupError{notConfirmed()});
}

void openLoginItemsSettings(desktop::Opener& opener) {
  std::string folder = autostartFolder();
  std::error_code ignored;
  // The folder is created first, ignoring errors, so the opener has a folder to show even before
  // any entry exists.
  std::filesystem::create_directories(folder, ignored);
  opener.open(folder);
}

}  // namespace qorvane::ui
