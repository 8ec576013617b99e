/*
 * Reads config.yaml and the rules backup through parseRoutingDocument, and saves a state through
 * runtime::run_guarded_change. The compute step reloads the file, refuses a changed source,
 * renders the state and has the core check a secret-filled copy. It then queues the new config,
 * the run config, the backup and, when present, the no-TUN config. The apply step loads the run
 * config into the core only if the core was running just before the writes. rolled_back turns the
 * runtime's report into one message listing what could not be put back and why the change failed.
 */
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
#include "runtime/guarded_change.h"
#include "runtime/journal.h"
#include "runtime/secret.h"
#include "runtime/writer_lock.h"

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

// Fills the secret into a rendered text. Both the run copy and the run config rebuilt on roll-back
// are filled this one way.
std::string fillSecret(std::string_view text, const std::string& secret) {
  return runtime::fill_secret(text, secret, runtime::EmptySecret::keeps_placeholder);
}

}  // namespace

// Sets the version digit to 4, and sets the variant digit to 8, 9, a or b from the low two bits of
// a random digit ('e' is 14, 14 & 3 = 2, giving 'a'). It then puts dashes before digits 8, 12, 16
// and 20 and upper-cases the letters.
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
                                                      const std::string& expectedSource,
                                                      std::chrono::milliseconds wait) const {
  std::optional<RoutingDocument> current;
  std::string text, secret;
  bool wasRunning = false;
  // The failure of a step, as the window shows it; the texts of the file
  // steps keep their own wording.
  std::optional<RoutingError> failure;
  // The runtime only learns that a step failed, with an empty message. The window's text is held
  // in failure and picked up after the change ends.
  auto failed = [&](RoutingError error) -> Status {
    failure = std::move(error);
    return fail(std::string());
  };

  // The step lambdas capture save's locals by reference, so run_guarded_change must be finished
  // with them before save returns.
  runtime::ChangeSteps steps;
  steps.name = "routing rules";
  steps.policy = runtime::RollBack::try_every_entry;
  steps.files = runtime::kChangedFiles;
  steps.wait = wait;
  steps.compute = [&](runtime::FileTransaction& change) -> Status {
    auto loaded = load();
    if (!loaded) return failed(std::move(loaded).error());
    current = std::move(loaded).value();
    // A hand edit since the window loaded; other writers wait for the lock.
    if (current->source != expectedSource) return failed(routingError(kChangedElsewhere));

    text = current->render(state);
    // config.yaml gets the unfilled text; only the run copy and the run config carry the secret.
    secret = runtime::read_secret(directory_, runtime::SecretText::strict);
    std::string runText = fillSecret(text, secret);

    // Locked while it lives and removed when it goes, so a later run can tell
    // a copy a killed save left (it holds the secret) from a live one.
    auto copy = make_temp_file(
        directory_ + "/" + runtime::kRoutingValidatePrefix + newUuidText() + ".yaml", runText);
    if (!copy) return failed(writeError(copy.error()));
    // The core checks the complete, secret-filled configuration, not the rules alone.
    auto validated = validate_(copy->path());
    if (!validated) return failed(std::move(validated).error());
    // Read again after the check, which can be long. A hand edit made meanwhile stops the change
    // before any write.
    auto again = readUtf8File(path(runtime::kConfigFile));
    if (!again) return failed(std::move(again).error());
    if (*again != expectedSource) return failed(routingError(kChangedDuringValidation));

    // The writes go through the transaction, which can put each file back. The backup receives the
    // source that this save replaces.
    change.write(path(runtime::kConfigFile), text, true);
    change.write(path(runtime::kRunConfigFile), runText, true);
    change.write(path(runtime::kRulesBackupFile), current->source, true);
    const std::string notunPath = path(runtime::kNoTunConfigFile);
    // The no-TUN config gets the same state rendered in its own frame, so its lines outside the
    // block stay as they are.
    if (target_exists(notunPath)) {
      auto notunText = readUtf8File(notunPath);
      if (!notunText) return failed(std::move(notunText).error());
      auto notun = parseRoutingDocument(*notunText);
      if (!notun) return failed(std::move(notun).error());
      change.write(notunPath, notun->render(state), true);
    }
    return {};
  };
  steps.before_writes = [&]() -> Status {
    // Sampled right before the writes: only a core that was running then is given the new rules.
    wasRunning = running_();
    return {};
  };
  steps.after_writes = [&]() -> Status {
    if (!wasRunning) return {};
    auto applied = apply_(path(runtime::kRunConfigFile), state);
    if (!applied) return failed(applied.error());
    return {};
  };
  // Every file is back; with the apply attempted, also the old rules go
  // into the core.
  // After an exception, which goes on, the step has no file and no failure
  // of its own: the files and the old rules go back all the same.
  steps.rolled_back = [&](const runtime::ChangeEnd& end) -> std::string {
    // At the begin step only a file error is reported. A back-up error is described as a read of
    // that file, and any other as a write.
    if (end.step == runtime::ChangeStep::begin) {
      if (!end.file) return {};
      const FileError& error = end.file->file;
      if (end.file->step == runtime::TransactionStep::back_up)
        failure = RoutingError{describeFileError(error, FileAccess::reading)};
      else
        failure = writeError(error);
      return {};
    }
    std::optional<RoutingError> cause = failure;
    // For a failed write, the file's own error replaces any earlier failure; with no file there is
    // no cause line.
    if (end.step == runtime::ChangeStep::write)
      cause = end.file ? std::optional(writeError(end.file->file)) : std::nullopt;
    std::vector<std::string> unrestored;
    for (const std::string& notRestored : end.report.not_restored)
      unrestored.push_back(last_component(notRestored));
    // After an apply attempt, the run config is rebuilt from the old source if it is gone, and the
    // old state is applied again. Either failure adds "running rules" to the list of what was not
    // restored.
    if (end.step == runtime::ChangeStep::after_writes) {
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
      // Names are joined with the language's separator, e.g. "config.yaml, running rules".
      for (size_t i = 0; i < unrestored.size(); ++i) names += (i ? separator : "") + unrestored[i];
      message = pick(format_text(kUnrestored, {names}));
    }
    // The restore message comes first, and the cause's description follows on the next line.
    failure = RoutingError{cause ? message + "\n" + cause->description() : message};
    return {};
  };

  auto done = runtime::run_guarded_change(directory_, steps);
  if (!done) {
    // Busy and pending ends get the runtime's own texts; the pending one names what waits.
    if (done.error().step == runtime::ChangeStep::busy)
      return fail(routingError(runtime::kWriterBusy));
    if (done.error().step == runtime::ChangeStep::pending)
      return fail(routingError(format_text(runtime::kChangePending, {done.error().pending})));
    // Otherwise the window shows a step's own failure, or else the runtime's message.
    if (failure) return fail(std::move(*failure));
    return fail(RoutingError{done.error().message});
  }
  // applied equals whether the core was running. A failed apply fails the whole change, so it
  // never reaches this line.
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
