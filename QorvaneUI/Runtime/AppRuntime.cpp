/*
 * Brings the runtime folder in line with the bundle. prepare first recovers a half-done change.
 * installHelper then replaces the helper copy when its bytes differ and removes the files of
 * earlier versions. sync next copies the components and the core, unless isCurrent finds every
 * expected file and a marker equal to the build version. Each failure becomes a
 * RuntimeInstallError holding a described file error or a localized message, and the marker is
 * written only after every copy, the first configuration and the key have succeeded.
 */
#include "QorvaneUI/Runtime/AppRuntime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/Bundle.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "runtime/files.h"
#include "runtime/journal.h"

namespace qorvane::ui {

namespace {

// File names that removeLegacyFiles deletes from the runtime folder, each with remove_all.
constexpr const char* kLegacyNames[] = {"parse_sub.py",   "subscription.py",  "node_speed.py",
                                        "chain_proxy.py", "cert_probe.py",    "node_manager.py",
                                        "nodes.py",       "geodata_update.py"};

RuntimeInstallError fileError(int error, const std::string& path) {
  return {describe(FileError{error, path})};
}

RuntimeInstallError missingComponents() {
  return {L("安装包缺少运行组件，请重新下载 Qorvane。",
            "The package is missing runtime components. Please download Qorvane again.")};
}

// Atomically (a running core's binary is replaced, never truncated), then the mode.
Result<void, RuntimeInstallError> writeWhole(const std::string& path, std::string_view content,
                                             mode_t mode) {
  Result<void, FileError> written = write_file_atomic(path, content);
  if (!written) return fail(fileError(written.error().error, path));
  // The mode is applied after the file is in place; a chmod failure reports errno against the
  // target path.
  if (::chmod(path.c_str(), mode) != 0) return fail(fileError(errno, path));
  return {};
}

// Streamed, so the bundled core and helper are never held in memory whole.
Result<void, RuntimeInstallError> copyFile(const std::string& from, const std::string& to,
                                           mode_t mode) {
  Result<void, FileError> copied = copy_file_atomic(from, to);
  // The reported path is the one the copy failed on, which may be the source or the destination.
  if (!copied) return fail(fileError(copied.error().error, copied.error().path));
  if (::chmod(to.c_str(), mode) != 0) return fail(fileError(errno, to));
  return {};
}

Result<void, RuntimeInstallError> makeFolders(const std::string& path,
                                              std::optional<mode_t> newMode = std::nullopt) {
  std::error_code ec;
  bool made = std::filesystem::create_directories(path, ec);
  if (ec) return fail(fileError(ec.value(), path));
  // create_directories reports whether it created the final folder, so newMode is applied only to
  // a folder made just now; an existing folder keeps its mode.
  if (made && newMode && ::chmod(path.c_str(), *newMode) != 0) return fail(fileError(errno, path));
  return {};
}

bool isRuleData(std::string_view name) {
  for (std::string_view data : runtime::kRuleDataNames)
    if (name == data) return true;
  return false;
}

// True only when the core, configuration, secret and each runtime component exist and the marker,
// read as UTF-8 within the small-file limit, equals version exactly; a marker "42\n" does not
// match version "42".
bool isCurrent(const std::string& home, const std::string& version) {
  for (const char* name : {runtime::kCoreProgram, runtime::kConfigFile, runtime::kApiSecretFile})
    if (!target_exists(join_path(home, name))) return false;
  for (const char* name : kRuntimeComponents)
    if (!target_exists(join_path(home, name))) return false;
  std::optional<std::string> marker =
      read_utf8_file(join_path(home, kRuntimeMarker), runtime::kSmallFileReadLimit);
  return marker && *marker == version;
}

void removeLegacyFiles(const std::string& home) {
  std::error_code ec;
  std::string python = join_path(home, "python3");
  // The python3 file is removed only when its text mentions PYTHONDONTWRITEBYTECODE. Errors
  // collect in ec and are ignored, so clean-up never fails the install.
  std::optional<std::string> text = read_utf8_file(python);
  if (text && text->find("PYTHONDONTWRITEBYTECODE") != std::string::npos)
    std::filesystem::remove_all(python, ec);
  for (const char* name : kLegacyNames) std::filesystem::remove_all(join_path(home, name), ec);
}

}  // namespace

RuntimeBundle mainRuntimeBundle() {
  // A missing CFBundleVersion gives version "0".
  return {bundleExecutablePath(runtime::kHelperCopy), bundleExecutablePath(runtime::kCoreProgram),
          bundleResourcesPath(), bundleInfoString("CFBundleVersion").value_or("0")};
}

SecretSource systemSecretSource() {
  // Each call of the returned function asks try_random_hex again; none when that fails.
  return [] { return try_random_hex(32); };
}

namespace AppRuntime {

Result<bool, RuntimeInstallError> prepare(const std::string& home) {
  return prepare(home, mainRuntimeBundle());
}

Result<bool, RuntimeInstallError> prepare(const std::string& home, const RuntimeBundle& bundle,
                                          const SecretSource& secret) {
  // A change that a killed run left half done is put right before anything
  // else reads the folder.
  runtime::recover_runtime_folder(home, runtime::kChangedFiles);
  auto installed = installHelper(home, bundle.helper);
  if (!installed) return fail(std::move(installed).error());
  // A bundle without resources, or without "runtime" inside them, is not an error: prepare gives
  // false after the helper step.
  if (!bundle.resources) return false;
  std::string runtime = join_path(*bundle.resources, "runtime");
  if (!target_exists(runtime)) return false;
  return sync(runtime, bundle.core, home, bundle.version, secret);
}

Result<void, RuntimeInstallError> installHelper(const std::string& home,
                                                const std::string& bundledHelper) {
  std::string destination = join_path(home, runtime::kHelperCopy);
  if (is_executable_file(bundledHelper)) {
    Result<bool, FileError> same = same_file_bytes(bundledHelper, destination);
    // An unreadable bundled helper leaves the installed one as it is; an
    // unreadable installed one is replaced.
    bool readable = same || same.error().path != bundledHelper;
    if (readable && !(same && *same)) {
      auto folder = makeFolders(home);
      if (!folder) return folder;
      auto copied = copyFile(bundledHelper, destination, 0755);
      if (!copied) return copied;
    }
  }
  // Runs also when the bundled helper is not executable; only a failed folder creation or copy
  // returns before it.
  removeLegacyFiles(home);
  return {};
}

Result<bool, RuntimeInstallError> sync(const std::string& runtime, const std::string& core,
                                       const std::string& home, const std::string& version,
                                       const SecretSource& secret) {
  // A current folder returns false before the bundle is checked, so a bundle missing parts does
  // not fail while home is already current.
  if (isCurrent(home, version)) return false;

  // Every source is checked before anything in home is written, so a missing component leaves home
  // untouched.
  for (const char* name : kRuntimeComponents)
    if (!target_exists(join_path(runtime, name))) return fail(missingComponents());
  if (!target_exists(core)) return fail(missingComponents());

  auto providers = makeFolders(join_path(home, runtime::kProvidersFolder), 0700);
  if (!providers) return fail(std::move(providers).error());

  for (const char* name : kRuntimeComponents) {
    std::string target = join_path(home, name);
    // Rule data the user may have upgraded stays.
    if (isRuleData(name) && target_exists(target)) continue;
    std::string_view text(name);
    // Names ending ".sh" are installed executable (0755), the other components 0644.
    auto copied = copyFile(join_path(runtime, name), target, text.ends_with(".sh") ? 0755 : 0644);
    if (!copied) return fail(std::move(copied).error());
  }
  auto coreCopied = copyFile(core, join_path(home, runtime::kCoreProgram), 0755);
  if (!coreCopied) return fail(std::move(coreCopied).error());

  std::string config = join_path(home, runtime::kConfigFile);
  // The configuration is made from the template only when none exists, readable by the owner
  // alone.
  if (!target_exists(config)) {
    auto made = copyFile(join_path(runtime, runtime::kConfigTemplateFile), config, 0600);
    if (!made) return fail(std::move(made).error());
  }

  std::string secretFile = join_path(home, runtime::kApiSecretFile);
  if (!target_exists(secretFile)) {
    // A null secret source fails the same way as one that returns none.
    std::optional<std::string> key = secret ? secret() : std::nullopt;
    if (!key)
      return fail(
          RuntimeInstallError{L("无法生成本机密钥，请重新打开 Qorvane。",
                                "Could not generate the local API key. Please reopen Qorvane.")});
    // The atomic writer's temporary file is 0600 already, so no other user
    // can ever read the key.
    auto written = writeWhole(secretFile, *key + "\n", 0600);
    if (!written) return fail(std::move(written).error());
  }

  std::string marker = join_path(home, kRuntimeMarker);
  // The marker holds version exactly, with no line break, which matches isCurrent's exact
  // comparison.
  Result<void, FileError> markerWritten = write_file_atomic(marker, version);
  if (!markerWritten) return fail(fileError(markerWritten.error().error, marker));
  return true;
}

}  // namespace AppRuntime

}  // namespace qorvane::ui
