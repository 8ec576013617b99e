#include "runtime/guarded_change.h"

#include <cerrno>
#include <filesystem>

#include "runtime/journal.h"

namespace qorvane::runtime {

namespace {

// Where the steps from begin() to the last one stopped: nothing when all of
// them succeeded.
struct Stop {
  ChangeStep step = ChangeStep::write;
  std::optional<TransactionError> file;
  std::string cause;
};

}  // namespace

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
  // What a killed change left goes back before anything is read; a record
  // still standing would undo this change later.
  if (auto pending = recover_changes(*lock))
    return fail(ChangeFailure{ChangeStep::pending, {}, std::move(*pending)});

  // An exception here ends the change as a failed compute does, with
  // nothing written, and goes on to the caller.
  FileTransaction change(*lock, steps.name, steps.policy);
  Status computed = steps.compute(change);
  if (!computed) return fail(ChangeFailure{ChangeStep::compute, std::move(computed).error()});
  if (change.empty()) return {};

  auto ended = [&](const Stop& stop) -> Result<void, ChangeFailure> {
    ChangeEnd end;
    end.step = stop.step;
    end.file = stop.file;
    end.cause = stop.cause;
    if (end.step != ChangeStep::begin) {
      if (steps.before_roll_back) steps.before_roll_back(end.step);
      end.report = change.roll_back();
      end.backup_folder = change.backup_folder();
    }
    std::string message = steps.rolled_back ? steps.rolled_back(end) : end.cause;
    return fail(ChangeFailure{end.step, std::move(message)});
  };

  ChangeStep at = ChangeStep::begin;
  auto run_steps = [&]() -> std::optional<Stop> {
    auto begun = change.begin();
    if (!begun) return Stop{ChangeStep::begin, begun.error(), {}};
    at = ChangeStep::before_writes;
    if (steps.before_writes) {
      Status ready = steps.before_writes();
      if (!ready) return Stop{ChangeStep::before_writes, std::nullopt, ready.error()};
    }
    at = ChangeStep::write;
    auto written = change.apply(steps.stop);
    if (!written) return Stop{ChangeStep::write, written.error(), {}};
    at = ChangeStep::after_writes;
    if (steps.after_writes) {
      Status done = steps.after_writes();
      if (!done) return Stop{ChangeStep::after_writes, std::nullopt, done.error()};
    }
    return std::nullopt;
  };
  std::optional<Stop> stopped;
  try {
    stopped = run_steps();
  } catch (...) {
    // Ended as a failure at its step, the caller's roll-back steps run (an
    // exception of theirs is not caught again), and then it goes on: out of
    // memory still reaches the command's report.
    (void)ended(Stop{at, std::nullopt, {}});
    throw;
  }
  if (stopped) return ended(*stopped);
  change.commit();
  if (steps.committed) steps.committed();
  return {};
}

}  // namespace qorvane::runtime
