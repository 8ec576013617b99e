// The application's self-updater: the running version, the latest-release
// check, staging a newer release through the bundle's install.sh with
// download progress, and handing the staged copy to its own install.sh,
// which replaces the bundle once the application has quit and reopens it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "QorvaneUI/UpgradeCenter/Releases.h"
#include "QorvaneUI/UpgradeCenter/UpgradeRows.h"

namespace qorvane::ui {

// Every setting of the updater; fromEnvironment() gives the built-in values
// with the environment's overrides.
struct UpdaterSettings {
  std::string bundle;      // the Qorvane.app to report, stage for and replace
  std::string releaseApi;  // QORVANE_RELEASE_API, e.g. "https://api.github.com"
  std::string owner;       // QORVANE_RELEASE_OWNER
  std::string repository;  // QORVANE_RELEASE_REPO
  std::chrono::milliseconds checkStall{std::chrono::seconds(25)};  // no data this long: unreachable
  std::chrono::milliseconds checkTotal{
      std::chrono::seconds(30)};  // the whole answer: else timed out
  std::chrono::milliseconds stageLimit{std::chrono::seconds(1200)};
  std::chrono::milliseconds stagePoll{150};
  // After SIGTERM at the staging limit, how long before SIGKILL ends the group.
  std::chrono::milliseconds stageStopGrace{std::chrono::seconds(3)};
  std::string logPath;  // the install log; empty: $XDG_STATE_HOME (or
                        // ~/.local/state)/Qorvane/Qorvane-update.log

  static UpdaterSettings fromEnvironment();
};

// What one staging run has learnt from the installer's output so far.
class StagingContext {
 public:
  StagingContext(std::string temporaryFolder, AvailableUpdate release,
                 std::function<void(const UpgradeProgress&)> progress);

  // Reads the complete lines of the whole output so far.
  void parseStageOutput(const std::string& text);
  // One progress sample: the archive's size so far against the release's.
  void reportStageProgress() const;
  // Size of app.zip in the work folder; none when it cannot be read.
  static std::optional<int64_t> stagedArchiveSize(const std::string& workFolder);

  const std::optional<std::string>& workFolder() const { return workFolder_; }
  bool verifying() const { return verifying_; }

 private:
  std::string temporaryFolder_;
  std::optional<std::string> workFolder_;
  bool verifying_ = false;
  AvailableUpdate release_;
  std::function<void(const UpgradeProgress&)> progress_;
};

class AppUpdater {
 public:
  explicit AppUpdater(UpdaterSettings settings = UpdaterSettings::fromEnvironment());

  const UpdaterSettings& settings() const { return settings_; }

  // CFBundleShortVersionString of the bundle, else "0.0.0"; read at every call.
  std::string currentVersion() const;
  // The bundle's Contents/Resources.
  std::string resourceFolder() const;

  // The newer complete release, none when up to date. Blocks for at most
  // about checkTotal.
  UpdateResult<std::optional<AvailableUpdate>> latestRelease() const;

  // Runs install.sh in stage mode; the staged folder on success. Blocks for
  // up to stageLimit; progress is called on this thread at every poll.
  UpdateResult<std::string> stage(
      const AvailableUpdate& release,
      const std::function<void(const UpgradeProgress&)>& progress) const;

  // Starts the staged folder's install.sh in install mode in a session of
  // its own, output to the install log, and returns without waiting.
  UpdateResult<void> installStaged(const std::string& stagedFolder, pid_t waitPid = 0) const;

 private:
  UpdaterSettings settings_;
};

// TMPDIR (when not empty) or "/tmp", symbolic links resolved.
std::string temporaryFolder();
// A lexical clean: "." and ".." steps and repeated slashes removed; a
// relative path is taken from the working folder. Links are not resolved.
std::string standardizedPath(const std::string& path);
// A staged folder the installer may be run from: a real folder of this
// account that no one else can write, holding a regular install.sh of this
// account that no one else can write.
bool isTrustedStagedFolder(const std::string& folder);

}  // namespace qorvane::ui
