// What the upgrade model needs of the application shell: the language, the
// helper's path, the children's environment, the bundle's own facts, the
// settings file and the job helper that runs work off the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorvane::ui::upgrade_shell {

// The English text when the interface language is English, else the Chinese
// one; the language is looked up at every call.
std::string L(std::string_view zh, std::string_view en);

// Contents/MacOS/qorvane-helper of the running bundle when executable, else
// the runtime folder's copy.
std::string helperPath(const std::string& home);

// Changes to the application's environment for every child: PATH fixed and
// QORVANE_LANG set to the interface language.
std::vector<std::pair<std::string, std::optional<std::string>>> childEnvironment();

// HOME when set and not empty, else the account's home folder.
std::string homeFolder();

// The Qorvane.app that holds the running executable (/proc/self/exe).
std::string runningBundlePath();

// CFBundleShortVersionString of a bundle's Contents/Info.plist, none when
// the file or the key is missing or not a string.
std::optional<std::string> bundleShortVersion(const std::string& bundle);

// The application's own settings file, the one QorvaneLanguage lives in.
std::string settingsFilePath();

// Runs work on a thread of its own. work gets a post function that queues a
// step for the GUI thread; steps run there in the order posted. The owner
// stays alive until the last step has run; quitting never waits for a job.
using PostToGui = std::function<void(std::function<void()>)>;
void runJob(std::shared_ptr<void> owner, std::function<void(const PostToGui& post)> work);

}  // namespace qorvane::ui::upgrade_shell
