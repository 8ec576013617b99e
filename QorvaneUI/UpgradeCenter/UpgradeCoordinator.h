// The model behind the upgrade center: one row per component, the last check
// and the availability flags kept across launches, checks of the application
// and the rule data (on demand and every 24 hours), and upgrades of one
// component at a time. Every member is used on the GUI thread; checks and
// runs do their blocking work on a job thread, which reads only the fixed
// options, and post their results back.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QorvaneUI/Shell/Jobs.h"
#include "QorvaneUI/UpgradeCenter/AppUpdater.h"
#include "QorvaneUI/UpgradeCenter/Releases.h"
#include "QorvaneUI/UpgradeCenter/UpgradeRows.h"
#include "QorvaneUI/UpgradeCenter/UpgradeSettings.h"
#include "base/json.h"

namespace qorvane::ui {

using ApplicationCheck = std::function<UpdateResult<std::optional<AvailableUpdate>>()>;
// The rule-data check's "files" object.
using GeodataCheck = std::function<UpdateResult<JsonValue>()>;
// Installs the staged folder and quits; a failure is shown on the row.
using ApplicationReady = std::function<UpdateResult<void>(const std::string& stagedFolder)>;

struct UpgradeCoordinatorOptions {
  std::string directory;  // the runtime folder
  std::shared_ptr<UpgradeSettings>
      settings;  // the settings file, or memory for tests and the preview
  std::shared_ptr<const AppUpdater> updater;  // running version, release check and staging
  ApplicationCheck applicationCheck;          // empty: the updater's release check
  GeodataCheck geodataCheck;                  // empty: the helper's geodata check
  std::string helper;                         // empty: the shell's helper path for directory
  std::chrono::milliseconds geodataCheckLimit{std::chrono::seconds(700)};
  std::chrono::milliseconds geodataUpdateLimit{std::chrono::seconds(1000)};
  std::function<SystemTime()> clock;  // empty: the system clock
};

class UpgradeCoordinator : public std::enable_shared_from_this<UpgradeCoordinator> {
 public:
  static std::shared_ptr<UpgradeCoordinator> create(UpgradeCoordinatorOptions options);

  // Called after every change the window shows.
  std::function<void()> onChange;
  // Called with the staged application folder; see ApplicationReady.
  ApplicationReady onApplicationReady;

  const UpgradeRowState& row(UpgradeComponent component) const { return rows_.at(component); }
  bool checking() const { return checking_; }
  std::optional<UpgradeComponent> active() const { return active_; }
  const std::optional<AvailableUpdate>& release() const { return release_; }
  const std::string& directory() const { return options_->directory; }
  // The running version and the staging of releases.
  const AppUpdater& updater() const { return *options_->updater; }

  std::optional<SystemTime> lastCheck() const;
  std::optional<SystemTime> lastAttempt() const;
  bool hasUpdates() const;
  // The application version on offer, without its "v"; none when the row is
  // not available.
  std::optional<std::string> availableApplicationVersion() const;
  // Sets and stores a row's flag; no change is reported.
  void setAvailable(bool available, UpgradeComponent component);

  // Checks every component unless a check or an upgrade runs.
  void check();
  // Checks when the last attempt is absent, 24 hours old, or ahead of now.
  void automaticCheck();
  // Demonstration rows for the preview image.
  void preparePreview(bool downloading, bool application, bool knownTotal = true);
  // Upgrades one component unless a check or an upgrade runs; the
  // application without a known release starts a check instead.
  void startUpgrade(UpgradeComponent component);

  // The JSON objects among the lines of a text; other lines are skipped.
  static std::vector<JsonValue> parseJSONLines(std::string_view text);

 private:
  explicit UpgradeCoordinator(UpgradeCoordinatorOptions options);

  using Options = UpgradeCoordinatorOptions;
  using Link = JobLink<UpgradeCoordinator>;
  SystemTime now() const;
  void changed() const;

  // On a job's thread: only the fixed options are read there.
  static std::string helper(const Options& options);
  static UpdateResult<JsonValue> checkGeodata(const Options& options);
  static void runUpgrade(const Options& options, UpgradeComponent component,
                         const std::optional<AvailableUpdate>& release, const Link& link);
  static void runApplicationUpgrade(const Options& options,
                                    const std::optional<AvailableUpdate>& release,
                                    const Link& link);
  static void runRuleDataUpgrade(const Options& options, UpgradeComponent component,
                                 const Link& link);
  static void handleHelperOutput(const std::string& text, size_t& handled,
                                 UpgradeComponent component, const Link& link);
  static void postProgress(const UpgradeProgress& progress, UpgradeComponent component,
                           const Link& link);

  // On the GUI thread.
  void applyCheckResults(const UpdateResult<std::optional<AvailableUpdate>>& application,
                         const UpdateResult<JsonValue>& geodata);
  void applyProgress(UpgradeComponent component, const UpgradeProgress& progress);
  void applicationStaged(const std::string& stagedFolder);
  void finish(UpgradeComponent component, const std::string& text,
              const std::optional<AppUpdateError>& error);

  // Fixed after construction; jobs share it.
  std::shared_ptr<const Options> options_;
  std::map<UpgradeComponent, UpgradeRowState> rows_;
  bool checking_ = false;
  std::optional<UpgradeComponent> active_;
  std::optional<AvailableUpdate> release_;
};

}  // namespace qorvane::ui
