// Interim bodies of the shell services until the application foundation's
// own (QorvaneUI/Shell) take their place; each keeps the foundation's rules.
#include "QorvaneUI/UpgradeCenter/ShellServices.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QMetaObject>
#include <QSettings>
#include <QXmlStreamReader>
#include <cstdlib>
#include <thread>

#include "base/file_io.h"

namespace qorvane::ui::upgrade_shell {

namespace {

// An explicit "zh" or "en" in the settings file wins. Otherwise the system's first preferred UI
// language decides: "zh-Hans-CN" gives Chinese, and an empty list gives English.
bool english() {
  QSettings settings(QString::fromStdString(settingsFilePath()), QSettings::IniFormat);
  QString chosen = settings.value("QorvaneLanguage").toString();
  if (chosen == "zh") return false;
  if (chosen == "en") return true;
  QStringList preferred = QLocale::system().uiLanguages();
  return preferred.isEmpty() || !preferred.first().startsWith("zh");
}

// "/a/b" gives "/a", "/a" gives "/", and a path without a slash, even an empty one, gives ".".
std::string parent_folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return "/";
}

std::string L(std::string_view zh, std::string_view en) {
  return std::string(english() ? en : zh);
}

std::string helperPath(const std::string& home) {
  std::string bundled = runningBundlePath() + "/Contents/MacOS/qorvane-helper";
  // The bundled helper is used only when this process may execute it; the home copy is returned
  // without any check.
  if (::access(bundled.c_str(), X_OK) == 0) return bundled;
  return home + "/qorvane-helper";
}

std::vector<std::pair<std::string, std::optional<std::string>>> childEnvironment() {
  return {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin"},
          {"QORVANE_LANG", english() ? "en" : "zh"}};
}

std::string runningBundlePath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink leaves the text unterminated, so n sets its length; after a failed read exe is empty
  // and the result is ".".
  std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  // Qorvane.app/Contents/MacOS/Qorvane
  return parent_folder(parent_folder(parent_folder(exe)));
}

std::optional<std::string> bundleShortVersion(const std::string& bundle) {
  QFile file(QString::fromStdString(bundle + "/Contents/Info.plist"));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QXmlStreamReader xml(&file);
  // Keys and values alternate inside the top dict.
  int depth = 0;
  bool want_value = false;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      ++depth;
      // Only the top dict's direct children, at depth 3, can be keys or values; deeper elements
      // are passed over while their end tags keep depth balanced.
      if (depth != 3) continue;
      if (xml.name() == u"key") {
        want_value = xml.readElementText() == "CFBundleShortVersionString";
        // readElementText has consumed the key's end tag, which the loop then never sees, so depth
        // drops here instead.
        --depth;
      } else if (want_value) {
        if (xml.name() != u"string") return std::nullopt;
        return xml.readElementText().toStdString();
      }
    } else if (xml.isEndElement()) {
      --depth;
    }
  }
  return std::nullopt;
}

std::string settingsFilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base =
      config != nullptr && *config == '/' ? std::string(config) : homeFolder() + "/.config";
  return base + "/Qorvane/Qorvane.conf";
}

void runJob(std::shared_ptr<void> owner, std::function<void(const PostToGui& post)> work) {
  auto body = [owner = std::move(owner), work = std::move(work)]() mutable {
    PostToGui post = [](std::function<void()> step) {
      QCoreApplication* app = QCoreApplication::instance();
      // Without an application instance the step is dropped instead of being run.
      if (app == nullptr) return;
      QMetaObject::invokeMethod(app, std::move(step), Qt::QueuedConnection);
    };
    work(post);
    // The owner is let go on the GUI thread, after the job's last step.
    post([owner = std::move(owner)]() mutable { owner.reset(); });
  };
  // The body holds the only capture of owner until that capture moves into the final posted step.
  std::thread(std::move(body)).detach();
}

}  // namespace qorvane::ui::upgrade_shell
