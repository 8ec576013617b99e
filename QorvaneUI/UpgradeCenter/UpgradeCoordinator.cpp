/*
 * Drives the upgrade center's four rows on the GUI thread and hands blocking work to job threads.
 * check() and startUpgrade() update the rows, then start a job that captures only the shared
 * immutable options (and, for an upgrade, a copy of the release). The job posts its results back
 * through the link: applyCheckResults, applyProgress, applicationStaged or finish. The flags
 * checking_ and active_ keep at most one check or one upgrade running, and every GUI-side change
 * ends in changed() so the window can redraw. The settings store the per-component availability
 * flags, the release tag on offer, and the last attempt and last successful check.
 */
#include "QorvaneUI/UpgradeCenter/UpgradeCoordinator.h"

#include <filesystem>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "QorvaneUI/UpgradeCenter/UpgradeProcess.h"
#include "base/paths.h"

namespace qorvane::ui {

namespace {

const std::string kLastCheck = "QorvaneUpgrade.lastCheck";
const std::string kLastAttempt = "QorvaneUpgrade.lastAttempt";
const std::string kAvailableTag = "QorvaneUpgrade.availableTag";

// Per-component flag key, for example "QorvaneUpgrade.available.geoip", built from rawValue.
std::string available_key(UpgradeComponent component) {
  return "QorvaneUpgrade.available." + std::string(rawValue(component));
}

// The "message" text of the last object, if it has one.
std::optional<std::string> last_message(const std::vector<JsonValue>& objects) {
  if (objects.empty()) return std::nullopt;
  const std::string* message = objects.back().get_string("message");
  return message ? std::optional<std::string>(*message) : std::nullopt;
}

// A JSON number as a signed 64-bit count; 0 when missing or not a number.
int64_t count_of(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.get(key);
  if (value == nullptr || !value->is_number()) return 0;
  return jsonInt64(*value);
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. The object must live in a shared_ptr
// because check() and startUpgrade() call shared_from_this().
std::shared_ptr<UpgradeCoordinator> UpgradeCoordinator::create(UpgradeCoordinatorOptions options) {
  return std::shared_ptr<UpgradeCoordinator>(new UpgradeCoordinator(std::move(options)));
}

UpgradeCoordinator::UpgradeCoordinator(UpgradeCoordinatorOptions options) {
  // Fills in every empty option before options_ is frozen. The default applicationCheck captures
  // the updater pointer rather than the options, so it stays valid after the options are moved.
  if (!options.settings) options.settings = std::make_shared<MemoryUpgradeSettings>();
  if (!options.updater) options.updater = std::make_shared<AppUpdater>();
  if (!options.applicationCheck) {
    options.applicationCheck = [updater = options.updater] { return updater->latestRelease(); };
  }
  // options_ has to be set before lastCheck() runs, since lastCheck reads options_->settings.
  options_ = std::make_shared<const Options>(std::move(options));
  // Rows start from the stored flags. An unavailable row shows "up to date" only if some earlier
  // check succeeded; otherwise it keeps the initial "Not checked yet".
  bool checked_before = lastCheck().has_value();
  for (UpgradeComponent component : kUpgradeComponents) {
    UpgradeRowState state = UpgradeRowState::initial();
    state.available = options_->settings->flag(available_key(component)).value_or(false);
    if (state.available)
      state.message = L("发现可用更新", "Update available");
    else if (checked_before)
      state.message = L("上次检查已是最新版本", "Up to date as of last check");
    rows_[component] = std::move(state);
  }
  // A release found earlier that this build already is (or passed).
  if (auto tag = options_->settings->text(kAvailableTag)) {
    auto stored = AppVersion::parse(*tag);
    auto running = AppVersion::parse(options_->updater->currentVersion());
    // A stored tag that is not newer than the running build is stale, for example stored v1.2.0
    // against running 1.3.0. The flag is then cleared and saved, which overrides the row just
    // built. If either version fails to parse, nothing changes.
    if (stored && running && *stored <= *running) {
      setAvailable(false, UpgradeComponent::application);
      rows_[UpgradeComponent::application].message =
          L("当前版本已更新", "This version is up to date");
    }
  }
}

SystemTime UpgradeCoordinator::now() const {
  // An injected clock replaces system time everywhere the coordinator records or compares dates.
  return options_->clock ? options_->clock() : std::chrono::system_clock::now();
}

std::string UpgradeCoordinator::helper(const Options& options) {
  // Static so job threads can call it with only the options. An explicit helper path wins over the
  // one derived from the runtime folder.
  return options.helper.empty() ? helperPath(options.directory) : options.helper;
}

void UpgradeCoordinator::changed() const {
  if (onChange) onChange();
}

std::optional<SystemTime> UpgradeCoordinator::lastCheck() const {
  return options_->settings->date(kLastCheck);
}

std::optional<SystemTime> UpgradeCoordinator::lastAttempt() const {
  return options_->settings->date(kLastAttempt);
}

bool UpgradeCoordinator::hasUpdates() const {
  for (const auto& [component, state] : rows_)
    if (state.available) return true;
  return false;
}

std::optional<std::string> UpgradeCoordinator::availableApplicationVersion() const {
  // Prefers the release found in this session. Otherwise it uses the stored tag minus its first
  // character, for example "v2.1.0" becomes "2.1.0". If the row is available but no tag is stored,
  // the result is an empty string, not none.
  if (!row(UpgradeComponent::application).available) return std::nullopt;
  if (release_) return release_->version();
  if (auto tag = options_->settings->text(kAvailableTag); tag && !tag->empty())
    return tag->substr(1);
  return std::string();
}

void UpgradeCoordinator::setAvailable(bool available, UpgradeComponent component) {
  rows_[component].available = available;
  options_->settings->setFlag(available_key(component), available);
}

void UpgradeCoordinator::check() {
  // Refused while a check or an upgrade runs, so each row has at most one job writing to it.
  if (checking_ || active_) return;
  checking_ = true;
  // The attempt is stored before the job starts, so automaticCheck waits 24 hours even when this
  // check fails. Only a check where both parts succeed stores lastCheck.
  options_->settings->setDate(kLastAttempt, now());
  for (auto& [component, state] : rows_) {
    state.checking = true;
    state.message = L("正在检查…", "Checking…");
  }
  changed();
  // Both checks run one after the other on the job thread, and their results are posted back
  // together as one pair. The application and rule data therefore finish updating in the same
  // redraw.
  startJob(shared_from_this(), [options = options_](const Link& link) {
    auto application = options->applicationCheck();
    auto geodata = checkGeodata(*options);
    link.post([application = std::move(application), geodata = std::move(geodata)](
                  UpgradeCoordinator& self) { self.applyCheckResults(application, geodata); });
  });
}

void UpgradeCoordinator::automaticCheck() {
  // Uses the last attempt, not the last success, so a failing network is retried at most once a
  // day.
  if (UpgradeSchedule::isDue(lastAttempt(), now())) check();
}

UpdateResult<JsonValue> UpgradeCoordinator::checkGeodata(const Options& options) {
  // An injected check replaces the helper run entirely.
  if (options.geodataCheck) return options.geodataCheck();
  std::string program = helper(options);
  if (!is_executable_file(program))
    return fail(AppUpdateError{L("运行组件尚未准备好，请重新安装应用。",
                                 "Runtime components aren't ready. Please reinstall the app.")});
  UpgradeProcessOptions run_options;
  run_options.limit = options.geodataCheckLimit;
  auto run = UpgradeProcess::run(
      program, {"geodata", "--home", options.directory, "--check", "--json"}, run_options);
  if (!run.ok()) return fail(std::move(run).error());
  std::vector<JsonValue> objects = parseJSONLines(run->text);
  if (run->status == 0) {
    // Only a zero exit status is searched. The scan walks the output from its last object
    // backwards and stops at the newest "checked" event. If that event has no "files" object, the
    // loop breaks instead of trying older events, and the function falls through to failure.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
      const std::string* event = it->get_string("event");
      if (event == nullptr || *event != "checked") continue;
      const JsonValue* files = it->get("files");
      if (files != nullptr && files->is_object()) return *files;
      break;
    }
  }
  // On failure, the helper's own last "message" is shown if it printed one; otherwise a generic
  // network hint is used.
  return fail(AppUpdateError{last_message(objects).value_or(
      L("规则库检查失败，请检查网络后重试。",
        "Rule data check failed. Check your network and try again."))});
}

void UpgradeCoordinator::applyCheckResults(
    const UpdateResult<std::optional<AvailableUpdate>>& application,
    const UpdateResult<JsonValue>& geodata) {
  // Clears the checking state on every row before either result is applied, so a failed part still
  // leaves its row idle.
  checking_ = false;
  for (auto& [component, state] : rows_) state.checking = false;

  UpgradeRowState& app_row = rows_[UpgradeComponent::application];
  // On an application failure, only the message changes: the previous release_ and the
  // availability flag are kept.
  if (!application.ok()) {
    app_row.message = application.error().message;
  } else {
    release_ = *application;
    setAvailable(release_.has_value(), UpgradeComponent::application);
    if (release_) {
      // The tag is stored so that availableApplicationVersion and the constructor's stale-tag test
      // work after a relaunch. It is removed when no release is offered.
      options_->settings->setText(kAvailableTag, release_->tag);
      std::string v = release_->version();
      app_row.message = L("新版本 " + v + " 可升级", "Version " + v + " is available");
    } else {
      options_->settings->remove(kAvailableTag);
      app_row.message = L("已是最新版本", "Up to date");
    }
  }

  for (UpgradeComponent component : kUpgradeComponents) {
    auto file = fileName(component);
    // Skips the application, the only component without a rule-data file.
    if (!file) continue;
    UpgradeRowState& state = rows_[component];
    // A failed geodata check puts the same error on every rule-data row and leaves their stored
    // flags untouched.
    if (!geodata.ok()) {
      state.message = geodata.error().message;
      continue;
    }
    // Each row reads the "available" boolean under its file name. A missing entry, an entry that
    // is not an object, or a value that is not a boolean is reported as unreadable, and the flag
    // is left as it was.
    const JsonValue* entry = geodata->get(*file);
    const JsonValue* available =
        entry != nullptr && entry->is_object() ? entry->get("available") : nullptr;
    if (available != nullptr && available->is_bool()) {
      setAvailable(available->as_bool(), component);
      state.message = available->as_bool() ? L("发现新版规则库", "New rule data available")
                                           : L("已是最新版本", "Up to date");
    } else {
      state.message =
          L("无法读取检查结果，请重试。", "Could not read the check result. Please try again.");
    }
  }

  if (application.ok() && geodata.ok()) options_->settings->setDate(kLastCheck, now());
  changed();
}

void UpgradeCoordinator::preparePreview(bool downloading, bool application, bool knownTotal) {
  // Writes fixed demonstration rows, bypassing setAvailable, so nothing is stored, and it does not
  // call changed(). With downloading set, exactly one row works: the application row when
  // application is true, otherwise the geoip row.
  const std::string up_to_date = L("已是最新版本", "Up to date");
  const std::string downloading_text = L("正在下载…", "Downloading…");
  bool app_working = downloading && application;
  bool geoip_working = downloading && !application;

  UpgradeRowState& app = rows_[UpgradeComponent::application];
  app = UpgradeRowState{true, false, app_working, L("有新版本可升级", "A new version is available"),
                        std::nullopt};
  // Sample numbers: 20,000,000 of 57,000,000 bytes renders as "35% · 20.0 MB / 57.0 MB".
  if (app_working) app.progress = UpgradeProgress{20000000, 57000000, downloading_text};

  UpgradeRowState& geoip = rows_[UpgradeComponent::geoip];
  geoip = UpgradeRowState{geoip_working, false, geoip_working, up_to_date, std::nullopt};
  if (geoip_working) geoip.progress = UpgradeProgress{5800000, 16500000, downloading_text};

  rows_[UpgradeComponent::geosite] = UpgradeRowState{
      true, false, false, L("发现新版规则库", "New rule data available"), std::nullopt};
  rows_[UpgradeComponent::mmdb] = UpgradeRowState{false, false, false, up_to_date, std::nullopt};

  active_.reset();
  if (downloading) {
    active_ = application ? UpgradeComponent::application : UpgradeComponent::geoip;
    // The active row always has a progress value here, because the working row was just given one.
    // Setting its total to 0 shows the unknown-total text and hides the bar.
    if (!knownTotal) rows_[*active_].progress->total = 0;
  }
}

std::vector<JsonValue> UpgradeCoordinator::parseJSONLines(std::string_view text) {
  std::vector<JsonValue> objects;
  size_t start = 0;
  // Uses <= so a final line without a line feed is still parsed. For empty text, one empty piece
  // is seen and skipped, giving no objects. Blank lines, lines that fail to parse, and non-object
  // values are dropped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      auto parsed = parse_json(piece);
      if (parsed.ok() && parsed->is_object()) objects.push_back(std::move(parsed).value());
    }
    start = end + 1;
  }
  return objects;
}

void UpgradeCoordinator::startUpgrade(UpgradeComponent component) {
  if (active_ || checking_) return;
  // Without a release found in this session, the button starts a check instead. Neither flag is
  // set at this point, so check() is not refused.
  if (component == UpgradeComponent::application && !release_) {
    check();
    return;
  }
  // active_ is set on the GUI thread before the job starts, so a second click or a check is
  // refused at once, and applyProgress accepts samples only for this component.
  active_ = component;
  UpgradeRowState& state = rows_[component];
  state.working = true;
  state.progress = UpgradeProgress::preparing();
  state.message = L("准备下载…", "Preparing download…");
  changed();
  // The worker gets its own copy: checks, the only writers of the release,
  // are refused while the run is active.
  startJob(shared_from_this(),
           [options = options_, component, release = release_](const Link& link) {
             runUpgrade(*options, component, release, link);
           });
}

void UpgradeCoordinator::runUpgrade(const Options& options, UpgradeComponent component,
                                    const std::optional<AvailableUpdate>& release,
                                    const Link& link) {
  if (component == UpgradeComponent::application)
    runApplicationUpgrade(options, release, link);
  else
    runRuleDataUpgrade(options, component, link);
}

void UpgradeCoordinator::runApplicationUpgrade(const Options& options,
                                               const std::optional<AvailableUpdate>& release,
                                               const Link& link) {
  // Every outcome is posted back. Nothing on the job thread touches the coordinator, and finish
  // clears active_ on the GUI thread.
  auto fail_with = [&](AppUpdateError error) {
    link.post([error = std::move(error)](UpgradeCoordinator& self) {
      self.finish(UpgradeComponent::application, {}, error);
    });
  };
  if (!release) {
    fail_with(AppUpdateError{L("请先检查新版。", "Check for updates first.")});
    return;
  }
  // The updater reports staging progress on the job thread; each sample is posted to
  // applyProgress.
  auto staged = options.updater->stage(*release, [&](const UpgradeProgress& progress) {
    postProgress(progress, UpgradeComponent::application, link);
  });
  if (!staged.ok()) {
    fail_with(std::move(staged).error());
    return;
  }
  link.post([folder = std::move(staged).value()](UpgradeCoordinator& self) {
    self.applicationStaged(folder);
  });
}

void UpgradeCoordinator::applicationStaged(const std::string& stagedFolder) {
  AppUpdateError error;
  if (!onApplicationReady) {
    error = {L("无法启动安装助手，请重试。", "Could not start the installer. Please try again.")};
  } else {
    auto handed_over = onApplicationReady(stagedFolder);
    // On success, finish is not called, so active_ stays set and the row stays working until the
    // application quits.
    if (handed_over.ok()) return;  // the application is about to quit
    error = handed_over.error();
  }
  std::error_code ignored;
  // A folder that cannot be handed over is deleted, and removal errors are ignored. The row then
  // shows the callback's error, or the missing-callback text.
  std::filesystem::remove_all(stagedFolder, ignored);
  finish(UpgradeComponent::application, {}, error);
}

void UpgradeCoordinator::runRuleDataUpgrade(const Options& options, UpgradeComponent component,
                                            const Link& link) {
  auto fail_with = [&](AppUpdateError error) {
    link.post([component, error = std::move(error)](UpgradeCoordinator& self) {
      self.finish(component, {}, error);
    });
  };
  // Counts the output objects already read, so each output callback posts only the progress events
  // that arrived since the previous call.
  size_t handled = 0;
  UpgradeProcessOptions run_options;
  run_options.limit = options.geodataUpdateLimit;
  run_options.onOutput = [&](const std::string& text) {
    handleHelperOutput(text, handled, component, link);
  };
  auto run = UpgradeProcess::run(helper(options),
                                 {"geodata", "--home", options.directory, "--json", "--files",
                                  std::string(*fileName(component))},
                                 run_options);
  if (!run.ok()) {
    fail_with(std::move(run).error());
    return;
  }
  if (run->status == 0) {
    link.post([component](UpgradeCoordinator& self) {
      // Only a zero exit clears the availability flag. The text says the new data applies after
      // the proxy restarts.
      self.setAvailable(false, component);
      self.finish(
          component,
          L("已更新 · 重新启用代理后生效", "Updated · takes effect after restarting the proxy"),
          std::nullopt);
    });
    return;
  }
  // A non-zero status or a signal shows the helper's last "message", or else the text saying the
  // old data was kept.
  fail_with(AppUpdateError{last_message(parseJSONLines(run->text))
                               .value_or(L("更新失败，旧规则库已保留。",
                                           "Update failed; the previous rule data was kept."))});
}

void UpgradeCoordinator::handleHelperOutput(const std::string& text, size_t& handled,
                                            UpgradeComponent component, const Link& link) {
  // Only complete lines: everything up to the last line feed.
  size_t last_feed = text.rfind('\n');
  // A trailing partial line is left for a later call, so a half-written JSON object is never
  // parsed. Text without any line feed yields no objects.
  std::string_view complete = last_feed == std::string::npos
                                  ? std::string_view()
                                  : std::string_view(text).substr(0, last_feed);
  std::vector<JsonValue> objects = parseJSONLines(complete);
  // The whole output is parsed again on each call, and only objects from index handled onward are
  // posted. Non-progress events still count toward handled.
  for (size_t i = handled; i < objects.size(); ++i) {
    const std::string* event = objects[i].get_string("event");
    if (event == nullptr || *event != "progress") continue;
    const std::string* phase = objects[i].get_string("phase");
    std::string phase_text;
    // Unknown or missing phases show as downloading, which makes merged treat the sample as a
    // fresh download.
    if (phase != nullptr && *phase == "validating")
      phase_text = L("正在校验规则格式…", "Validating rule format…");
    else if (phase != nullptr && *phase == "installing")
      phase_text = L("正在保存…", "Saving…");
    else
      phase_text = L("正在下载…", "Downloading…");
    // Missing or non-numeric counts become 0, and merged then keeps the previous bar for
    // non-download phases.
    postProgress(UpgradeProgress{count_of(objects[i], "downloaded"), count_of(objects[i], "total"),
                                 phase_text},
                 component, link);
  }
  handled = objects.size();
}

void UpgradeCoordinator::postProgress(const UpgradeProgress& progress, UpgradeComponent component,
                                      const Link& link) {
  link.post(
      [progress, component](UpgradeCoordinator& self) { self.applyProgress(component, progress); });
}

void UpgradeCoordinator::applyProgress(UpgradeComponent component,
                                       const UpgradeProgress& progress) {
  // Drops samples posted before a finish that has already run, or samples for a component that is
  // no longer active.
  if (active_ != component) return;
  UpgradeRowState& state = rows_[component];
  state.progress = UpgradeProgress::merged(state.progress, progress);
  state.message = progress.phase;
  changed();
}

void UpgradeCoordinator::finish(UpgradeComponent component, const std::string& text,
                                const std::optional<AppUpdateError>& error) {
  // Ends both kinds of upgrade: it frees active_ for the next check or upgrade and removes the
  // progress bar. An error takes precedence over the success text.
  active_.reset();
  UpgradeRowState& state = rows_[component];
  state.working = false;
  state.progress.reset();
  state.message = error ? error->message : text;
  changed();
}

}  // namespace qorvane::ui
