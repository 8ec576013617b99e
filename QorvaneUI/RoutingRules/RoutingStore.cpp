#include "QorvaneUI/RoutingRules/RoutingStore.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "QorvaneUI/RoutingRules/CoreRequests.h"
#include "QorvaneUI/RoutingRules/RoutingText.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "appcore/core_files.h"
#include "base/file_io.h"
#include "base/unicode.h"

namespace qorvane::ui {

namespace {

const TextPair kChangedElsewhere{
    "配置已被其他操作修改。请关闭并重新打开分流设置后再试。",
    "The config was changed elsewhere. Close and reopen Routing Rules, then try again."};
const TextPair kChangedDuringValidation{
    "校验期间配置发生了变化，本次修改未保存。请重新打开设置。",
    "The config changed during validation, so nothing was saved. Reopen the settings."};
const TextPair kRestored{"修改未生效，已还原原配置。",
                         "The change did not take effect; the original config was restored."};
const TextPair kUnrestored{
    "保存失败，以下内容未能自动还原：{}。请重新加载原配置。",
    "Save failed and these could not be restored automatically: {}. Reload the original config."};
const TextPair kRunningRules{"运行中的规则", "running rules"};

constexpr const char* kConfig = "config.yaml";
constexpr const char* kRunConfig = ".run-config.yaml";
constexpr const char* kBackup = ".zomra-rules-backup.yaml";
constexpr const char* kNoTun = ".config.yaml.notun";
constexpr std::string_view kPlaceholder = "__API_SECRET__";

std::string fillSecret(std::string_view text, const std::string& secret) {
  if (secret.empty()) return std::string(text);
  return replace_all(text, kPlaceholder, secret);
}

struct Write {
  const char* name;
  std::string path;
  std::string content;
  std::optional<std::string> old;  // none: no file stood there
};

RoutingError writeError(const Result<void, FileError>& written) {
  return RoutingError{describeFileError(written.error(), FileAccess::writing)};
}

// The file's bytes, none when nothing stands at the path.
RoutingResult<std::optional<std::string>> snapshot(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (bytes) return std::optional<std::string>(std::move(bytes).value());
  if (bytes.error() == ENOENT) return std::optional<std::string>();
  return fail(RoutingError{describeFileError({bytes.error(), path}, FileAccess::reading)});
}

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

std::string newUuidText() {
  std::string hex = random_hex(16);
  hex[12] = '4';
  static const char kVariant[] = "89ab";
  hex[16] = kVariant[hex_digit_value(hex[16]) & 3];
  std::string text;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    char c = hex[i];
    text += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return text;
}

RoutingStore::RoutingStore(std::string directory, Validate validate, Apply apply, Running running)
    : directory_(std::move(directory)),
      validate_(std::move(validate)),
      apply_(std::move(apply)),
      running_(std::move(running)) {}

std::string RoutingStore::path(const char* name) const {
  return directory_ + "/" + name;
}

RoutingResult<RoutingDocument> RoutingStore::load() const {
  auto text = readUtf8File(path(kConfig));
  if (!text) return fail(std::move(text).error());
  return parseRoutingDocument(*text);
}

std::string RoutingStore::backupURL() const {
  return path(kBackup);
}

RoutingResult<RoutingState> RoutingStore::loadBackup() const {
  auto text = readUtf8File(backupURL());
  if (!text) return fail(std::move(text).error());
  auto document = parseRoutingDocument(*text);
  if (!document) return fail(std::move(document).error());
  return std::move(document->state);
}

void RoutingStore::removeTemporaryFile(const std::string& path) {
  ::unlink(path.c_str());
}

RoutingResult<RoutingStore::Saved> RoutingStore::save(const RoutingState& state,
                                                      const std::string& expectedSource) const {
  auto current = load();
  if (!current) return fail(std::move(current).error());
  if (current->source != expectedSource) return fail(routingError(kChangedElsewhere));

  std::string text = current->render(state);
  std::string secret = appcore::read_secret_file(path(".api-secret"));
  std::string runText = fillSecret(text, secret);

  std::string temporary = directory_ + "/.zomra-validate-" + newUuidText() + ".yaml";
  auto copied = writeProtectedFile(runText, temporary);
  if (!copied) return fail(writeError(copied));
  // Every later return removes the copy.
  struct RemoveCopy {
    const std::string& path;
    ~RemoveCopy() { removeTemporaryFile(path); }
  } removeCopy{temporary};

  auto validated = validate_(temporary);
  if (!validated) return fail(std::move(validated).error());
  auto again = readUtf8File(path(kConfig));
  if (!again) return fail(std::move(again).error());
  if (*again != expectedSource) return fail(routingError(kChangedDuringValidation));

  std::vector<Write> writes;
  writes.push_back({kConfig, path(kConfig), text, {}});
  writes.push_back({kRunConfig, path(kRunConfig), runText, {}});
  writes.push_back({kBackup, path(kBackup), current->source, {}});
  if (exists(path(kNoTun))) {
    auto notunText = readUtf8File(path(kNoTun));
    if (!notunText) return fail(std::move(notunText).error());
    auto notun = parseRoutingDocument(*notunText);
    if (!notun) return fail(std::move(notun).error());
    writes.push_back({kNoTun, path(kNoTun), notun->render(state), {}});
  }
  for (auto& write : writes) {
    auto old = snapshot(write.path);
    if (!old) return fail(std::move(old).error());
    write.old = std::move(old).value();
  }

  const bool wasRunning = running_();

  // Puts every recorded content back; with the apply attempted, also the
  // old rules into the core.
  auto rollBack = [&](const RoutingError& cause, bool applyAttempted) -> RoutingError {
    std::vector<std::string> unrestored;
    for (const auto& write : writes) {
      if (write.old) {
        if (!writeProtectedFile(*write.old, write.path)) unrestored.push_back(write.name);
      } else if (exists(write.path) && ::unlink(write.path.c_str()) != 0) {
        // A folder that appeared there is not ours to remove.
        unrestored.push_back(write.name);
      }
    }
    if (applyAttempted) {
      const std::string runConfig = path(kRunConfig);
      bool ready = true;
      if (!exists(runConfig)) {
        ready = writeProtectedFile(fillSecret(current->source, secret), runConfig).ok();
        if (!ready) unrestored.push_back(pick(kRunningRules));
      }
      if (ready && !apply_(runConfig, current->state)) unrestored.push_back(pick(kRunningRules));
    }
    std::string message;
    if (unrestored.empty()) {
      message = pick(kRestored);
    } else {
      std::string separator = L("、", ", ");
      std::string names;
      for (size_t i = 0; i < unrestored.size(); ++i) names += (i ? separator : "") + unrestored[i];
      message = pick(format_text(kUnrestored, {names}));
    }
    return RoutingError{message + "\n" + cause.description()};
  };

  for (const auto& write : writes) {
    auto written = writeProtectedFile(write.content, write.path);
    if (!written) return fail(rollBack(writeError(written), false));
  }
  if (wasRunning) {
    auto applied = apply_(path(kRunConfig), state);
    if (!applied) return fail(rollBack(applied.error(), true));
  }
  return Saved{std::move(text), wasRunning};
}

std::shared_ptr<RoutingStore> makeRoutingStore() {
  return std::make_shared<RoutingStore>(
      coreHome(), [](const std::string& file) { return checkConfigWithCore(file); },
      [](const std::string& file, const RoutingState& state) {
        return applyConfigToCore(file, state);
      },
      [] { return coreIsRunning(); });
}

}  // namespace qorvane::ui
