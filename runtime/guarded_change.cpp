#include "runtime/guarded_change.h"

#include <cerrno>
#include <filesystem>

#include "runtime/journal.h"

namespace qorvane::runtime {

Result<void, ChangeFailure> run_guarded_change(const std::string& home, const ChangeSteps& steps) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  auto lock = WriterLock::take(home, steps.wait, steps.files);
  if (!lock) {
    if (lock.error() == EWOULDBLOCK) return fail(ChangeFailure{ChangeStep::busy, {}});
    ChangeEnd end;
    end.step = ChangeStep::begin;
    end.file = TransactionError{TransactionStep::journal, FileError{lock.error(), home}};
    return fail(ChangeFailure{ChangeStep::begin, steps.rolled_back ? steps.rolled_back(end) : ""});
  }
  // What a killed change left goes back before anything is read.
  recover_changes(*lock);

  FileTransaction change(*lock, steps.name, steps.policy);
  Status computed = steps.compute(change);
  if (!computed) return fail(ChangeFailure{ChangeStep::compute, std::move(computed).error()});
  if (change.empty()) return {};

  auto ended = [&](ChangeStep step, std::optional<TransactionError> file,
                   std::string cause) -> Result<void, ChangeFailure> {
    ChangeEnd end;
    end.step = step;
    end.file = std::move(file);
    end.cause = std::move(cause);
    if (end.step != ChangeStep::begin) {
      if (steps.before_roll_back) steps.before_roll_back(end.step);
      end.report = change.roll_back();
      end.backup_folder = change.backup_folder();
    }
    std::string message = steps.rolled_back ? steps.rolled_back(end) : end.cause;
    return fail(ChangeFailure{end.step, std::move(message)});
  };

  auto begun = change.begin();
  if (!begun) return ended(ChangeStep::begin, begun.error(), {});
  if (steps.before_writes) {
    Status ready = steps.before_writes();
    if (!ready) return ended(ChangeStep::before_writes, std::nullopt, ready.error());
  }
  auto written = change.apply(steps.stop);
  if (!written) return ended(ChangeStep::write, written.error(), {});
  if (steps.after_writes) {
    Status done = steps.after_writes();
    if (!done) return ended(ChangeStep::after_writes, std::nullopt, done.error());
  }
  change.commit();
  if (steps.committed) steps.committed();
  return {};
}

}  // namespace qorvane::runtime
