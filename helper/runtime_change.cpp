/*
 * Runs a runtime change for the helper and turns the library's failure into one of the helper's
 * texts; success is an empty status.
 */
#include "helper/runtime_change.h"

#include "model/config_file.h"
#include "runtime/files.h"
#include "runtime/journal.h"
#include "runtime/writer_lock.h"

namespace qorvane {

const TextPair kRestoreConfigFailed{"恢复配置文件失败。", "Could not restore config files."};

Status run_helper_change(const std::string& home, runtime::ChangeSteps steps) {
  // Whatever files the caller set are replaced, so every helper change guards the same list.
  steps.files = runtime::kChangedFiles;
  auto done = runtime::run_guarded_change(home, steps);
  if (done) return {};
  const runtime::ChangeFailure& failure = done.error();
  if (failure.step == runtime::ChangeStep::busy) return fail(pick_text(runtime::kWriterBusy));
  if (failure.step == runtime::ChangeStep::pending)
    return fail(pick_text(format_text(runtime::kChangePending, {failure.pending})));
  // Any other failed step reports its own message, and only an empty one falls back to the generic
  // write failure.
  if (failure.message.empty()) return fail(pick_text(kWriteConfigFailed));
  return fail(failure.message);
}

}  // namespace qorvane
