/*
 * Runs the helper's node-speed command in the runtime folder and returns its JSON answer, or a
 * RoutingError. A successful answer gets a "fingerprint" field: the inode, modification time and
 * size of the effective-nodes file and of the chain configuration file. These are taken just
 * before the run, so a caller can compare it with a later fingerprint() to see whether either file
 * changed.
 */
#include "QorvaneUI/NodeProbeWindow/NodeProbeBackend.h"

#include <sys/stat.h>

#include <charconv>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "runtime/files.h"

namespace qorvane::ui {

namespace {

RoutingError failure(std::string_view zh, std::string_view en) {
  return RoutingError{L(zh, en)};
}

}  // namespace

// Prints the double in fixed notation with the fewest digits that read back to the same value.
// Then ".0" is added when there is no point, so 3.0 gives "3" and then "3.0", and 1.5 stays "1.5".
std::string shortestFixed(double value) {
  // The shortest fixed form of the largest double has 309 digits.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // to_chars fails only when the buffer is too small.
  if (error != std::errc()) return "0.0";
  std::string text(buffer, end);
  // The letters n and i leave "inf" and "nan" without a ".0".
  if (text.find_first_of(".ni") == std::string::npos) text += ".0";
  return text;
}

LocalNodeProbeBackend::LocalNodeProbeBackend(std::string directory, std::string helper)
    : directory_(std::move(directory)), helper_(std::move(helper)) {}

std::string LocalNodeProbeBackend::fileStamp(const std::string& name) const {
  std::string path = directory_ + "/" + name;
  struct stat info {};
  // A file that cannot be stat'ed gives this fixed stamp, so a missing file reads the same every
  // time.
  if (::stat(path.c_str(), &info) != 0) return "0:0.0:0";
  double modified = static_cast<double>(info.st_mtim.tv_sec) +
                    static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  // The inode is part of the stamp, so replacing the file by rename shows as a change even with
  // the same time and size.
  return std::to_string(static_cast<unsigned long long>(info.st_ino)) + ":" +
         shortestFixed(modified) + ":" + std::to_string(static_cast<long long>(info.st_size));
}

std::string LocalNodeProbeBackend::fingerprint() {
  return fileStamp(runtime::kEffectiveNodesFile) + "|" + fileStamp(runtime::kChainConfigFile);
}

void LocalNodeProbeBackend::stop() {
  stopHandle_->stop();
}

ProbeRunResult LocalNodeProbeBackend::run(
    const std::vector<std::string>& arguments) {
  // Taken before the helper reads the files, so a change during the run shows.
  std::string stamp = fingerprint();

  std::vector<std::string> argv{"node-speed", "--home", directory_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  options.input = ChildInput::inherit;
  options.errors = ChildErrors::null_device;
  options.environment = childEnvironmentChanges();
  options.stop_handle = stopHandle_;
  // An explicit helper path given to the constructor wins over the one derived from the folder.
  std::string helper = helper_.empty() ? helperPath(directory_) : helper_;
  ProcessResult process = run_process(helper, argv, options);
  if (!process.started) {
    if (process.cancelled) return fail(failure("检测已取消", "Test cancelled"));
    return fail(failure("测速组件无法启动，请重新安装 Qorvane。",
                        "The speed test component could not start. Please reinstall Qorvane."));
  }

  // What the output says comes before the exit status.
  auto parsed = parse_json(process.output);
  // The output is checked before the exit status, so output that is not JSON reports unreadable
  // results even when the helper also failed.
  if (!parsed.ok() || !parsed->is_object())
    return fail(failure("无法读取节点检测结果。", "Could not read node test results."));
  JsonValue answer = std::move(parsed).value();
  if (!process.exited || process.code != 0) {
    if (const std::string* error = answer.get_string("error")) return fail(RoutingError{*error});
    return fail(failure("节点检测失败。", "Node test failed."));
  }
  // The stamp taken before the run, not a fresh one, goes into the answer.
  answer.set("fingerprint", json_string(std::move(stamp)));
  return answer;
}

}  // namespace qorvane::ui
