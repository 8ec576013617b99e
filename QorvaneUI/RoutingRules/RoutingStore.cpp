#include "QorvaneUI/RoutingRules/RoutingStore.h"

#include <optional>
#include <utility>
#include <vector>

#include "QorvaneUI/RoutingRules/CoreRequests.h"
#include "QorvaneUI/RoutingRules/RoutingText.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "runtime/config_text.h"
#include "runtime/files.h"
#include "runtime/secret.h"
#include "runtime/transaction.h"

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

RoutingError writeError(const FileError& error) {
  return RoutingError{describeFileError(error, FileAccess::writing)};
}

std::string fillSecret(std::string_view text, const std::string& secret) {
  return runtime::fill_secret(text, secret, runtime::EmptySecret::keeps_placeholder);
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
  return join_path(directory_, name);
}

RoutingResult<RoutingDocument> RoutingStore::load() const {
  auto text = readUtf8File(path(runtime::kConfigFile));
  if (!text) return fail(std::move(text).error());
  return parseRoutingDocument(*text);
}

std::string RoutingStore::backupURL() const {
  return path(runtime::kRulesBackupFile);
}

RoutingResult<RoutingState> RoutingStore::loadBackup() const {
  auto text = readUtf8File(backupURL());
  if (!text) return fail(std::move(text).error());
  auto document = parseRoutingDocument(*text);
  if (!document) return fail(std::move(document).error());
  return std::move(document->state);
}

RoutingResult<RoutingStore::Saved> RoutingStore::save(const RoutingState& state,
                                                      const std::string& expectedSource) const {
  // A change that a killed run left half done is put right first.
  runtime::recover_runtime_folder(directory_);
  auto current = load();
  if (!current) return fail(std::move(current).error());
  if (current->source != expectedSource) return fail(routingError(kChangedElsewhere));

  std::string text = current->render(state);
  std::string secret = runtime::read_secret(directory_, runtime::SecretText::strict);
  std::string runText = fillSecret(text, secret);

  // Locked while it lives and removed when it goes, so a later run can tell
  // a copy a killed save left (it holds the secret) from a live one.
  auto copy = make_temp_file(directory_ + "/.zomra-validate-" + newUuidText() + ".yaml", runText);
  if (!copy) return fail(writeError(copy.error()));

  auto validated = validate_(copy->path());
  if (!validated) return fail(std::move(validated).error());
  auto again = readUtf8File(path(runtime::kConfigFile));
  if (!again) return fail(std::move(again).error());
  if (*again != expectedSource) return fail(routingError(kChangedDuringValidation));

  runtime::FileTransaction change(directory_, "routing rules", runtime::RollBack::try_every_entry);
  change.write(path(runtime::kConfigFile), text, true);
  change.write(path(runtime::kRunConfigFile), runText, true);
  change.write(path(runtime::kRulesBackupFile), current->source, true);
  const std::string notunPath = path(runtime::kNoTunConfigFile);
  if (target_exists(notunPath)) {
    auto notunText = readUtf8File(notunPath);
    if (!notunText) return fail(std::move(notunText).error());
    auto notun = parseRoutingDocument(*notunText);
    if (!notun) return fail(std::move(notun).error());
    change.write(notunPath, notun->render(state), true);
  }
  auto begun = change.begin();
  if (!begun) {
    const FileError& error = begun.error().file;
    if (begun.error().step == runtime::TransactionStep::back_up)
      return fail(RoutingError{describeFileError(error, FileAccess::reading)});
    return fail(writeError(error));
  }

  const bool wasRunning = running_();

  // Puts every file back; with the apply attempted, also the old rules into
  // the core.
  auto rollBack = [&](const RoutingError& cause, bool applyAttempted) -> RoutingError {
    std::vector<std::string> unrestored;
    for (const std::string& failed : change.roll_back().not_restored)
      unrestored.push_back(last_component(failed));
    if (applyAttempted) {
      const std::string runConfig = path(runtime::kRunConfigFile);
      bool ready = true;
      if (!target_exists(runConfig)) {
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

  auto written = change.apply();
  if (!written) return fail(rollBack(writeError(written.error().file), false));
  if (wasRunning) {
    auto applied = apply_(path(runtime::kRunConfigFile), state);
    if (!applied) return fail(rollBack(applied.error(), true));
  }
  change.commit();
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
