/*
 * Checks for, stages and installs a newer release of the application. latestRelease asks the
 * release API for the latest release and hands the answer to UpdateRelease::parse. stage runs the
 * bundle's install.sh in stage-only mode through UpgradeProcess, while a StagingContext rescans
 * the installer's output for its markers and turns the growing app.zip into progress samples.
 * stage returns the folder named by the last QORVANE_STAGED= line, and only when that folder lies
 * directly in the resolved temporary folder and passes isTrustedStagedFolder. installStaged
 * expects such a folder: it checks it again and starts the folder's own install.sh detached, in a
 * new session, with its output written to a log.
 */
#include "QorvaneUI/UpgradeCenter/AppUpdater.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/Bundle.h"
#include "QorvaneUI/UpgradeCenter/UpgradeProcess.h"
#include "base/environment.h"
#include "base/lines.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/unicode.h"
#include "desktop/XdgPaths.h"
#include "net/http_client.h"

#ifndef QORVANE_DEFAULT_RELEASE_API
#error "the build names the release settings' defaults"
#endif

namespace qorvane::ui {

namespace {

// Line prefixes install.sh prints in stage mode: the work-folder line while downloading, the exact
// verify line once verification starts, and the staged-folder line when the staged copy is
// finished.
constexpr char kWorkMarker[] = "QORVANE_WORK=";
constexpr char kVerifyLine[] = "QORVANE_PHASE=verify";
constexpr char kStagedMarker[] = "QORVANE_STAGED=";
constexpr char kFolderPrefix[] = "qorvane-install.";
constexpr char kBundleName[] = "Qorvane.app";
// The number of trailing code points of installer output that staging_failed appends to its
// message.
constexpr size_t kOutputTail = 700;

std::string default_log_path() {
  return desktop::xdgStateHome() + "/Qorvane/Qorvane-update.log";
}

// realpath resolves links and "." or ".." steps; the result is none when the path does not exist
// or cannot be resolved.
std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// A folder named qorvane-install.* directly inside the temporary folder.
bool is_work_folder_path(const std::string& folder, const std::string& temporary) {
  // Only the parent is resolved, so a printed folder matches when its resolved parent equals the
  // temporary folder, which temporaryFolder also resolves; the last component is compared as
  // printed.
  if (!last_component(folder).starts_with(kFolderPrefix)) return false;
  auto parent = resolved(parent_folder(folder));
  return parent && *parent == temporary;
}


// The user text is followed by the installer's last output, cut to kOutputTail code points, so the
// failure reason shows without opening a log.
AppUpdateError staging_failed(const std::string& output) {
  return {L("下载或校验更新失败，当前版本继续可用。",
            "Downloading or verifying the update failed; the current version still works.") +
          "\n" + std::string(last_code_points(output, kOutputTail))};
}

AppUpdateError staged_read_error() {
  return {
      L("无法读取更新暂存文件，请重试。", "Could not read the staged update. Please try again.")};
}

AppUpdateError folder_error() {
  return {L("应用所在目录不可写，请将 Qorvane 拖入 Applications 或 ~/Applications 后重试。",
            "The app's folder isn't writable. Move Qorvane to Applications or ~/Applications and "
            "try again.")};
}

// Every missing folder of path, as mkdir -p.
int make_folders(const std::string& path) {
  if (path.empty() || path == "/") return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (int e = make_folders(parent_folder(path)); e != 0) return e;
  // EEXIST is tolerated because another process may create the same folder between the stat and
  // the mkdir.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

// Each QORVANE_RELEASE_* variable overrides the build's default of the same name, and bundle is
// the running application.
UpdaterSettings UpdaterSettings::fromEnvironment() {
  UpdaterSettings s;
  s.bundle = mainBundlePath();
  s.releaseApi = environment_setting("QORVANE_RELEASE_API", QORVANE_DEFAULT_RELEASE_API);
  s.owner = environment_setting("QORVANE_RELEASE_OWNER", QORVANE_DEFAULT_RELEASE_OWNER);
  s.repository = environment_setting("QORVANE_RELEASE_REPO", QORVANE_DEFAULT_RELEASE_REPO);
  return s;
}

std::string temporaryFolder() {
  // The folder is resolved so that is_work_folder_path compares two resolved paths; a folder that
  // cannot be resolved falls back to the lexical clean.
  std::string folder = environment_setting("TMPDIR", "/tmp");
  return resolved(folder).value_or(standardizedPath(folder));
}

std::string standardizedPath(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    char buffer[PATH_MAX];
    // When the working folder cannot be read, a relative path is taken from "/".
    std::string here = ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
    absolute = here + "/" + absolute;
  }
  std::vector<std::string_view> steps;
  size_t start = 0;
  std::string_view all(absolute);
  // The condition is <= so that the piece after the last slash is also read; the empty pieces left
  // by repeated or trailing slashes are skipped. Example: "/tmp//a/./b/../c" gives the steps tmp,
  // a, c and the result "/tmp/a/c".
  while (start <= all.size()) {
    size_t end = all.find('/', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view step = all.substr(start, end - start);
    if (step == "..") {
      // A ".." at the root is dropped, so "/../x" gives "/x".
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    start = end + 1;
  }
  std::string clean;
  for (std::string_view step : steps) {
    clean += '/';
    clean += step;
  }
  return clean.empty() ? "/" : clean;
}

bool isTrustedStagedFolder(const std::string& folder) {
  struct stat st {};
  // lstat is used so that a symbolic link, either at the folder or at install.sh, fails the check
  // instead of being followed.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  std::string script = folder + "/install.sh";
  if (::lstat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

StagingContext::StagingContext(std::string temporaryFolder, AvailableUpdate release,
                               std::function<void(const UpgradeProgress&)> progress)
    : temporaryFolder_(std::move(temporaryFolder)),
      release_(std::move(release)),
      progress_(std::move(progress)) {}

// Each call gets the whole output so far and rescans it from the start. A later work-folder line
// replaces an earlier one, and verifying_ stays true once set.
void StagingContext::parseStageOutput(const std::string& text) {
  std::vector<std::string_view> pieces = split_pieces(text, '\n');
  // With fewer than two pieces there is no complete line. Example: "A\nB" splits into A and B, and
  // only A is read.
  if (pieces.size() < 2) return;
  pieces.pop_back();  // an unfinished line, or the empty piece after the last line feed
  for (std::string_view line : pieces) {
    if (line.starts_with(kWorkMarker)) {
      // sizeof minus 1 skips the marker without its terminating NUL. A folder outside the
      // temporary folder is ignored, so progress never reads an app.zip anywhere else.
      std::string folder = standardizedPath(std::string(line.substr(sizeof kWorkMarker - 1)));
      if (is_work_folder_path(folder, temporaryFolder_)) workFolder_ = std::move(folder);
    } else if (line == kVerifyLine) {
      verifying_ = true;
    }
  }
}

std::optional<int64_t> StagingContext::stagedArchiveSize(const std::string& workFolder) {
  struct stat st {};
  if (::stat((workFolder + "/app.zip").c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void StagingContext::reportStageProgress() const {
  int64_t received = 0;
  // Received stays 0 until a work folder is known and its app.zip exists; the total is the size
  // given for the release.
  if (workFolder_) received = stagedArchiveSize(*workFolder_).value_or(0);
  std::string phase = verifying_
                          ? L("校验签名并准备安装…", "Verifying signature and preparing install…")
                          : L("正在下载…", "Downloading…");
  if (progress_) progress_(UpgradeProgress{received, release_.downloadSize, std::move(phase)});
}

AppUpdater::AppUpdater(UpdaterSettings settings) : settings_(std::move(settings)) {}

std::string AppUpdater::currentVersion() const {
  // The version is read again at every call, so it follows the bundle on disk.
  return bundleInfoString(settings_.bundle, "CFBundleShortVersionString").value_or("0.0.0");
}

std::string AppUpdater::resourceFolder() const {
  return settings_.bundle + "/Contents/Resources";
}

// A transport timeout and other transport failures get different messages. Status 403 or 429 is
// reported as rate limiting. Only a 200 with a non-empty body is parsed, and every other answer
// means the service is unavailable.
UpdateResult<std::optional<AvailableUpdate>> AppUpdater::latestRelease() const {
  std::string version = currentVersion();
  net::HttpRequest request;
  request.url = settings_.releaseApi + "/repos/" + settings_.owner + "/" + settings_.repository +
                "/releases/latest";
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"User-Agent", "Qorvane/" + version}};
  net::HttpOptions options;
  options.total_timeout = settings_.checkTotal;
  options.stall_timeout = settings_.checkStall;
  options.proxy = net::ProxyMode::environment;
  options.redirects = net::Redirects::https_only;

  auto answer = net::http_request(request, options);
  if (!answer.ok()) {
    if (answer.error().kind == net::HttpErrorKind::timeout)
      return fail(AppUpdateError{
          L("检查更新超时，请稍后重试。", "Update check timed out. Please try again later.")});
    return fail(
        AppUpdateError{L("暂时无法连接 GitHub，请检查网络后重试。",
                         "Can't reach GitHub right now. Check your network and try again.")});
  }
  if (answer->status == 403 || answer->status == 429)
    return fail(AppUpdateError{L("GitHub 请求较多，请稍后重试。",
                                 "GitHub is rate-limiting requests. Please try again later.")});
  if (answer->status == 200 && !answer->body.empty())
    return UpdateRelease::parse(answer->body, version);
  return fail(AppUpdateError{L("更新服务暂时不可用，请稍后重试。",
                               "The update service is unavailable. Please try again later.")});
}

UpdateResult<std::string> AppUpdater::stage(
    const AvailableUpdate& release,
    const std::function<void(const UpgradeProgress&)>& progress) const {
  std::string resources = resourceFolder();
  std::string script = resources + "/install.sh";
  struct stat st {};
  // Staging is refused when the tag is not a version, or when the bundle lacks a Resources folder
  // holding a regular install.sh.
  if (!AppVersion::parse(release.tag) || ::stat(resources.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode) || ::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(
        AppUpdateError{L("请从 GitHub Release 安装正式版后使用在线更新。",
                         "Install a release build from GitHub Releases to use online updates.")});

  std::string temporary = temporaryFolder();
  StagingContext context(temporary, release, progress);
  UpgradeProcessOptions options;
  options.limit = settings_.stageLimit;
  options.pollInterval = settings_.stagePoll;
  options.stopGrace = settings_.stageStopGrace;
  // The callbacks hold context by reference, so they may only be called while this call of stage
  // runs.
  options.onOutput = [&context](const std::string& text) { context.parseStageOutput(text); };
  options.onTick = [&context] { context.reportStageProgress(); };
  auto run =
      UpgradeProcess::run("/bin/bash", {script, "--version", release.tag, "--stage-only"}, options);
  if (!run.ok()) return fail(std::move(run).error());

  // Only a zero exit status is searched for a result. Lines are read from the end, and the last
  // staged-folder line alone decides: when it fails the checks, the result is a read error and
  // earlier lines are not tried.
  if (run->status == 0) {
    std::vector<std::string_view> lines = split_pieces(run->text, '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (!it->starts_with(kStagedMarker)) continue;
      std::string folder = standardizedPath(std::string(it->substr(sizeof kStagedMarker - 1)));
      if (is_work_folder_path(folder, temporary) && isTrustedStagedFolder(folder)) return folder;
      return fail(staged_read_error());
    }
  }
  // A non-zero status, or a zero status without the marker, reports failure with the tail of the
  // output.
  return fail(staging_failed(run->text));
}

UpdateResult<void> AppUpdater::installStaged(const std::string& stagedFolder, pid_t waitPid) const {
  const std::string& bundle = settings_.bundle;
  // The bundle must be named Qorvane.app and its parent folder writable, because install.sh gets
  // it as the target to replace.
  if (last_component(bundle) != kBundleName || ::access(parent_folder(bundle).c_str(), W_OK) != 0)
    return fail(folder_error());
  // The folder is checked again, since it may have changed after stage returned it.
  if (!isTrustedStagedFolder(stagedFolder)) return fail(staged_read_error());

  // The log is truncated at each install and opened with mode 0600. The fchmod also applies 0600
  // to a log that already existed, whose mode open leaves unchanged.
  std::string log = settings_.logPath.empty() ? default_log_path() : settings_.logPath;
  if (int e = make_folders(parent_folder(log)); e != 0) return fail(AppUpdateError{systemErrorText(e)});
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(AppUpdateError{systemErrorText(errno)});
  ::fchmod(fd, 0600);

  DetachedStart setup;
  setup.output_fd = fd;
  setup.error_fd = fd;
  setup.new_session = true;
  setup.working_folder = stagedFolder;
  setup.environment = upgradeChildEnvironment();
  setup.close_other_descriptors = true;
  // By default install.sh waits on this process, so the bundle is replaced only after the
  // application has quit.
  pid_t target = waitPid > 0 ? waitPid : ::getpid();
  StartResult started = start_detached("/bin/bash",
                                       {stagedFolder + "/install.sh", "--staged", stagedFolder,
                                        "--target", bundle, "--wait-pid", std::to_string(target)},
                                       setup);
  ::close(fd);
  // The log descriptor is closed here whether or not the start succeeded.
  if (!started.ok()) return fail(AppUpdateError{systemErrorText(started.error)});
  return {};
}

}  // namespace qorvane::ui
