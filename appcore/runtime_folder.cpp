/*
 * Decides the runtime folder and the home folder from environment values, the password database
 * and the start folder, keeping the rule apart from reading the process. current_runtime_inputs
 * reads the process, runtime_folder_for and home_folder_for apply the rule, and runtime_folder
 * keeps its first result in a function-local static for the life of the process.
 */
#include "appcore/runtime_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/unicode.h"
#include "base/environment.h"

namespace qorvane::appcore {

namespace {

constexpr char kMihomoSubfolder[] = "/.config/mihomo";

// Set, not empty and UTF-8: an empty MIHOMO_HOME would put every file at the
// filesystem root.
bool usable(const std::optional<std::string>& value) {
  return value && !value->empty() && is_valid_utf8(*value);
}

std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf gives no size, 16384 bytes hold the password entry's strings.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A lookup error, a missing entry or a missing home gives none.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr)
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::string working_folder() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::current_path(error);
  // A working folder that cannot be read gives an empty start folder, which leaves a relative
  // MIHOMO_HOME as it is.
  return error ? std::string() : path.string();
}

}  // namespace

std::string runtime_folder_for(const RuntimeFolderInputs& inputs) {
  if (usable(inputs.mihomo_home)) {
    const std::string& value = *inputs.mihomo_home;
    // Made absolute once here: scripts run in the runtime folder and would
    // otherwise resolve a relative value a second time.
    if (value.front() == '/' || inputs.start_folder.empty()) return value;
    std::string joined =
        (std::filesystem::path(inputs.start_folder) / value).lexically_normal().string();
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    return joined;
  }
  // With no usable home at all, this gives "/.config/mihomo".
  return home_folder_for(inputs) + kMihomoSubfolder;
}

std::string home_folder_for(const RuntimeFolderInputs& inputs) {
  if (usable(inputs.home)) return *inputs.home;
  if (usable(inputs.account_home)) return *inputs.account_home;
  return {};
}

std::string home_folder() {
  RuntimeFolderInputs inputs;
  inputs.home = environment_value("HOME");
  // The password database is read only when HOME cannot be used.
  if (!usable(inputs.home)) inputs.account_home = account_home();
  return home_folder_for(inputs);
}

RuntimeFolderInputs current_runtime_inputs() {
  RuntimeFolderInputs inputs;
  inputs.mihomo_home = environment_value("MIHOMO_HOME");
  inputs.home = environment_value("HOME");
  // The account is looked up only when neither MIHOMO_HOME nor HOME is usable, the one case where
  // the rule reaches it.
  if (!usable(inputs.mihomo_home) && !usable(inputs.home)) inputs.account_home = account_home();
  inputs.start_folder = working_folder();
  return inputs;
}

const std::string& runtime_folder() {
  // A function-local static is initialized once, even when several threads make the first call at
  // the same time.
  static const std::string folder = runtime_folder_for(current_runtime_inputs());
  return folder;
}

}  // namespace qorvane::appcore
