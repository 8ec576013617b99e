/*
 * Checks and updates the rule data files kept in a home folder. check_rule_data compares each
 * local file's digest with its published checksum and reports which files have something newer.
 * update_rule_data validates the requested names, needs the core program and an exclusive lock,
 * then fills a temporary work folder: requested files are downloaded and verified, the others are
 * copied from home. The core checks the full set before the files are re-verified and installed
 * through run_guarded_change, whose callbacks record why a change failed. Every failure carries a
 * flag saying whether a stop request caused it, so the caller can stay silent.
 */
#include "helper/rule_data_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/file_io.h"
#include "base/process.h"
#include "helper/stop_request.h"
#include "model/config_file.h"
#include "runtime/files.h"
#include "runtime/guarded_change.h"
#include "runtime/journal.h"

namespace qorvane {

const TextPair kRuleNameInvalid{"规则库名称无效。", "Invalid rule data name."};
const TextPair kRuleCoreMissing{"尚未安装 mihomo 内核，请先安装 Qorvane。",
                                "The mihomo core is not installed. Install Qorvane first."};
const TextPair kRuleUpdateRunning{"规则库正在更新，请等待完成。",
                                  "Rule data is already updating. Please wait for it to finish."};
const TextPair kRuleOthersMissing{
    "缺少其他规则库，请先完整安装 Qorvane。",
    "Other rule data files are missing. Do a full Qorvane install first."};
const TextPair kRuleDataUnreadable{"无法读取规则库。", "Could not read the rule data."};
const TextPair kRuleFormatCheckFailed{
    "规则库格式检查失败，原规则库未修改。",
    "Rule data format check failed. The existing rule data was not changed."};
const TextPair kRuleBackupFailed{"无法备份规则库。", "Could not back up the rule data."};
const TextPair kRuleRestored{"保存失败，已恢复原规则库。",
                             "Save failed; the previous rule data was restored."};
// The first placeholder takes the names that were not restored, the second the folder holding the
// kept copies.
const TextPair kRuleRestoreIncomplete{
    "保存失败，且无法恢复 {}。原文件保存在 {}。",
    "Save failed, and {} could not be put back. The previous copies are kept in {}."};
const TextPair kRuleRestoreIncompleteBare{"保存失败，且无法恢复 {}。",
                                          "Save failed, and {} could not be put back."};
const TextPair kRuleUpToDate{"规则库已是最新版本。", "Rule data is up to date."};

namespace {

namespace fs = std::filesystem;

const TextPair kVerificationFailed{
    " 校验失败，原规则库未修改，请稍后重试。",
    " failed verification. The existing rule data was not changed. Please try again "
    "later."};
const TextPair kUpdatedSuffix{" 已更新。下次启用代理时加载新规则库。",
                              " updated. The new rule data loads next time the proxy starts."};

using Failed = Failure<GeodataFailure>;

// A failure after a stop request is the stop's doing: the caller reports nothing.
Failed ended(std::string message) {
  // The stop flag is read when the failure is built, so a download that fails because a stop
  // killed curl is reported as stopped.
  return fail(GeodataFailure{std::move(message), stop_requested()});
}
Failed ended(const TextPair& message) {
  return ended(pick_text(message));
}
// An empty message with the stop flag set, used when the loop notices a stop before starting its
// next step.
Failed stopped() {
  return fail(GeodataFailure{std::string(), true});
}

// The separator goes only between names, so an empty list gives an empty string.
std::string join_names(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// The exclusive update lock; the file itself stays when it is released.
class UpdateLock {
 public:
  // If open fails, held_ stays false, which reports the update as already running. LOCK_NB makes a
  // second updater fail at once instead of waiting. The lock lasts until the descriptor is closed
  // in the destructor.
  explicit UpdateLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    int r;
    do {
      r = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    held_ = r == 0;
  }
  ~UpdateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

JsonValue phase_payload(const char* phase) {
  JsonValue payload = JsonValue::object();
  payload.set("phase", json_string(phase));
  return payload;
}

// Null when stat fails or the time is before 1970; otherwise seconds with a fraction, e.g.
// 1700000000 s and 500000000 ns give 1700000000.5.
JsonValue modification_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return JsonValue();
  return JsonValue::floating(static_cast<double>(st.st_mtim.tv_sec) +
                             static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

// A clock set before 1970 is stamped as "0" instead of a negative number.
std::string seconds_since_1970() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

}  // namespace

// Builds the message after a failed install was undone. The names left unrestored are matched by
// their last path component and listed in kRuleDataNames order. When no backup copies were kept,
// the message has no folder to point to.
GeodataFailure rule_data_rolled_back(const runtime::RollBackReport& report,
                                     const std::string& folder) {
  if (report.complete()) return GeodataFailure{pick_text(kRuleRestored), stop_requested()};

  // Named in the order rule data is always handled.
  std::vector<std::string> failed;
  for (std::string_view name : kRuleDataNames)
    for (const std::string& path : report.not_restored)
      if (last_component(path) == name) failed.emplace_back(name);
  const std::string names_zh = join_names(failed, "、");
  const std::string names_en = join_names(failed, ", ");
  if (report.kept.empty()) {
    return GeodataFailure{pick_text({format_text(kRuleRestoreIncompleteBare.zh, {names_zh}),
                                     format_text(kRuleRestoreIncompleteBare.en, {names_en})})};
  }
  return GeodataFailure{pick_text({format_text(kRuleRestoreIncomplete.zh, {names_zh, folder}),
                                   format_text(kRuleRestoreIncomplete.en, {names_en, folder})}),
                        false};
}

// Flushed at once so each line shows up while a slow download is still running.
void print_geodata_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

TextPair rule_verification_failed(const std::string& name) {
  return TextPair{name + kVerificationFailed.zh, name + kVerificationFailed.en};
}

// A base that is not https is refused before any request is made. A local file that cannot be
// hashed counts as available, the same as one whose digest differs. Any checksum that cannot be
// fetched ends the whole check.
Result<JsonValue, GeodataFailure> check_rule_data(const std::string& home, const Fetcher& fetcher,
                                                  const Downloader& downloader) {
  const std::string given = rule_data_base();
  if (!is_https_base(given)) return fail(GeodataFailure{pick_text(kRuleBaseRefused)});
  const std::string base = resolve_release_commit(given, fetcher);
  auto folder = make_temp_folder(runtime::kGeodataCheckPrefix);
  if (!folder) return ended(folder.error());

  JsonValue files = JsonValue::object();
  for (std::string_view name : kRuleDataNames) {
    if (stop_requested()) return stopped();
    auto checksum = read_remote_checksum(base, name, folder->path(), downloader);
    if (!checksum) return ended(checksum.error());
    const std::string path = join_path(home, name);
    auto digest = sha256_file_hex(path);
    JsonValue entry = JsonValue::object();
    entry.set("available", JsonValue::boolean(!digest || *digest != *checksum));
    entry.set("modified", modification_time(path));
    files.set(std::string(name), std::move(entry));
  }
  return files;
}

Result<TextPair, GeodataFailure> update_rule_data(const std::string& home,
                                                  const std::vector<std::string>& files,
                                                  const ProgressSink& sink,
                                                  const Fetcher& fetcher) {
  // An empty request means all three files. An unknown name or a repeated one is refused before
  // anything else is done.
  std::vector<std::string> names = files;
  if (names.empty()) names.assign(kRuleDataNames.begin(), kRuleDataNames.end());
  std::set<std::string> requested;
  for (const std::string& name : names) {
    bool known =
        std::find(kRuleDataNames.begin(), kRuleDataNames.end(), name) != kRuleDataNames.end();
    if (!known || !requested.insert(name).second)
      return fail(GeodataFailure{pick_text(kRuleNameInvalid)});
  }
  // The core must exist because it is needed later to check the format of the new files.
  const std::string core = join_path(home, runtime::kCoreProgram);
  if (!path_exists(core)) return fail(GeodataFailure{pick_text(kRuleCoreMissing)});

  // The lock is taken before the base is resolved or anything is downloaded, so two updates never
  // share the work folder or the home files.
  UpdateLock lock(join_path(home, runtime::kGeodataLockFile));
  if (!lock.held()) return fail(GeodataFailure{pick_text(kRuleUpdateRunning)});
  if (stop_requested()) return stopped();

  const std::string given = rule_data_base();
  if (!is_https_base(given)) return fail(GeodataFailure{pick_text(kRuleBaseRefused)});
  const std::string base = resolve_release_commit(given, fetcher);
  // Declared after the lock: the folder is removed before the lock is released.
  auto made = make_temp_folder(runtime::kGeodataUpdatePrefix, home);
  if (!made) return ended(made.error());
  TempFolder work = std::move(made).value();

  std::vector<std::pair<std::string, std::string>> checksums;
  for (std::string_view file : kRuleDataNames) {
    const std::string name(file);
    if (stop_requested()) return stopped();
    // Each requested file's checksum is fetched before the file itself, and the downloaded bytes
    // must match it before the next file is started.
    if (requested.count(name) != 0) {
      if (sink)
        progress_event(sink, name, 0, 0);
      else
        print_geodata_line(pick_text({"正在下载 ", "Downloading "}) + name + "\u2026");
      auto checksum = read_remote_checksum(base, name, work.path(), download_checksum_file);
      if (!checksum) return ended(checksum.error());
      std::optional<DownloadProgress> progress;
      if (sink) progress = DownloadProgress{sink, name};
      Status downloaded = download_rule_file(base + "/" + name, work.join(name), progress, fetcher);
      if (!downloaded) return ended(downloaded.error());
      if (sha256_file_hex(work.join(name)).value_or(sha256_hex("")) != *checksum)
        return ended(rule_verification_failed(name));
      checksums.emplace_back(name, *checksum);
    } else {
      if (!path_exists(join_path(home, name))) return ended(kRuleOthersMissing);
      if (!copy_file(join_path(home, name), work.join(name), kRuleFileCeiling))
        return ended(kRuleDataUnreadable);
    }
  }

  // Emitted only when a sink is set; without one, nothing marks this phase.
  emit_progress(sink, phase_payload("validating"));
  // Runs the core on the work folder, so the installed files never reach this point unchecked.
  Status checked = check_rule_data_format(work.path(), core);
  if (!checked) return ended(checked.error());
  // A core may replace a file it finds wanting: only the published bytes go in.
  for (const auto& [name, checksum] : checksums) {
    if (sha256_file_hex(work.join(name)).value_or(sha256_hex("")) != checksum)
      return ended(rule_verification_failed(name));
  }

  // From the unchanged test to the stamp, no other change of the folder runs.
  bool up_to_date = false;
  std::optional<GeodataFailure> failure;
  runtime::ChangeSteps steps;
  steps.name = "geodata";
  steps.policy = runtime::RollBack::try_every_entry;
  steps.files = runtime::kChangedFiles;
  // Runs inside the guarded change. All three files are compared, not only the requested ones; if
  // every one matches home, nothing is staged and the result is "up to date". A stop noticed here
  // fails with an empty message, and failure records it as a stop.
  steps.compute = [&](runtime::FileTransaction& change) -> Status {
    const std::vector<std::string> all(kRuleDataNames.begin(), kRuleDataNames.end());
    if (rule_data_unchanged(all, home, work.path())) {
      up_to_date = true;
      return {};
    }
    if (stop_requested()) {
      failure = GeodataFailure{std::string(), true};
      return fail(std::string());
    }
    // Staged in the order asked for; the journal keeps the old copies.
    for (const std::string& name : names) change.install(join_path(home, name), work.join(name));
    return {};
  };
  // Sends the installing phase only once the change has decided to write.
  steps.before_writes = [&]() -> Status {
    emit_progress(sink, phase_payload("installing"));
    return {};
  };
  // A stop that arrives while installing undoes the install as a failure does.
  steps.stop = stop_requested;
  // A stop noticed after the files are written fails this step, so the files are rolled back
  // instead of being kept.
  steps.after_writes = [&]() -> Status {
    if (stop_requested()) return fail(std::string());
    return {};
  };
  // The stamp is written only after a commit. Its result is ignored, so a stamp that cannot be
  // written does not undo the installed files.
  steps.committed = [&] {
    (void)write_updated_at(join_path(home, runtime::kGeodataStampFile), seconds_since_1970());
  };
  // A failure at the begin step means the old files could not be backed up; any later failure is
  // described from the rollback report. The returned text becomes the change's message.
  steps.rolled_back = [&](const runtime::ChangeEnd& end) -> std::string {
    if (end.step == runtime::ChangeStep::begin)
      failure = GeodataFailure{pick_text(kRuleBackupFailed), stop_requested()};
    else
      failure = rule_data_rolled_back(end.report, end.backup_folder);
    return failure->message;
  };
  // A busy writer and a change still pending get their own messages. Otherwise a failure recorded
  // by a callback wins over the generic error text.
  auto done = runtime::run_guarded_change(home, steps);
  if (!done) {
    if (done.error().step == runtime::ChangeStep::busy)
      return fail(GeodataFailure{pick_text(runtime::kWriterBusy), stop_requested()});
    if (done.error().step == runtime::ChangeStep::pending)
      return fail(
          GeodataFailure{pick_text(format_text(runtime::kChangePending, {done.error().pending})),
                         stop_requested()});
    if (failure) return fail(std::move(*failure));
    return ended(done.error().message);
  }
  // Checked only after success: the change ran but staged nothing.
  if (up_to_date) return kRuleUpToDate;

  std::vector<std::string> shown = rule_data_display_names(names);
  return TextPair{join_names(shown, "、") + kUpdatedSuffix.zh,
                  join_names(shown, ", ") + kUpdatedSuffix.en};
}

// Writes validate.json into the work folder and runs the core's test mode on it twice: first with
// geodata-mode on, then off, so both ways of loading the data are tried. Port 0 and
// geo-auto-update off mean the test needs no port and triggers no download. A non-zero exit, the
// 60 s deadline or a stop request fails the check. The second pass overwrites the same config
// file.
Status check_rule_data_format(const std::string& work, const std::string& core) {
  const std::string config = join_path(work, "validate.json");
  for (bool geodata_mode : {true, false}) {
    JsonValue document = JsonValue::object();
    document.set("mixed-port", JsonValue::unsigned_integer(0));
    document.set("geo-auto-update", JsonValue::boolean(false));
    document.set("geodata-mode", JsonValue::boolean(geodata_mode));
    JsonValue rules = JsonValue::array();
    for (const char* rule : {"GEOSITE,cn,DIRECT", "GEOIP,CN,DIRECT", "MATCH,DIRECT"})
      rules.push_back(json_string(rule));
    document.set("rules", std::move(rules));
    Status written = write_config_file(config, to_json_text(document));
    if (!written) return written;
    RunOutcome run = run_with_deadline(core, {"-t", "-d", work, "-f", config}, 60, stop_requested);
    if (!run.exited || run.code != 0 || run.timed_out || run.cancelled)
      return fail(pick_text(kRuleFormatCheckFailed));
  }
  return {};
}

// A comparison that cannot be made counts as a difference. An empty list of names gives true.
bool rule_data_unchanged(const std::vector<std::string>& names, const std::string& a,
                         const std::string& b) {
  for (const std::string& name : names) {
    auto same = same_file_bytes(join_path(a, name), join_path(b, name), kRuleFileCeiling);
    if (!same || !*same) return false;
  }
  return true;
}

Status write_updated_at(const std::string& path, const std::string& text) {
  return write_config_file(path, text);
}

// Names are already validated, so anything that is neither the geosite nor the geoip file is the
// third file and is shown as MMDB.
std::vector<std::string> rule_data_display_names(const std::vector<std::string>& names) {
  std::vector<std::string> shown;
  for (const std::string& name : names) {
    if (name == runtime::kGeositeFile)
      shown.push_back("GeoSite");
    else if (name == runtime::kGeoipFile)
      shown.push_back("GeoIP");
    else
      shown.push_back("MMDB");
  }
  return shown;
}

}  // namespace qorvane
