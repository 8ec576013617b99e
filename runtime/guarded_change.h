// One change of the runtime folder, from its first read to its commit or
// roll-back, under the folder's writer lock (runtime/writer_lock.h).
//
// run_guarded_change takes the lock (waiting up to steps.wait), puts right
// what a killed change left (recover_changes; while a record stands that it
// could not yet finish, the change refuses), and only then lets the caller
// read what the change is computed from and stage its writes. It then begins
// the transaction, runs the caller's step before the writes, applies them,
// runs the step after them (a reload), and commits; on any failure past
// begin() it rolls back and lets the caller finish its roll-back (a reload of
// the old state, a restart) still under the lock. The lock goes last.
//
// The commit point is the removal of the change's journal record: before it a
// crash puts the whole old set back, after it the new set stands.
//
// An exception from compute goes on with nothing written. One from a later
// step ends the change as a failure at that step does (before_roll_back, the
// roll-back, rolled_back) and then goes on; one from those roll-back steps
// themselves goes on at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "runtime/transaction.h"
#include "runtime/writer_lock.h"

namespace qorvane::runtime {

enum class ChangeStep {
  busy,           // another writer held the lock past the wait; nothing read or written
  pending,        // a record recovery could not yet finish stands; nothing read or written
  compute,        // the caller's reading and planning failed; nothing written
  begin,          // backups or the journal record failed; nothing written
  before_writes,  // the caller's step before the writes failed
  write,          // a staged write failed
  after_writes,   // the caller's step after the writes (the reload) failed
};

// How a change that failed past begin() ended.
struct ChangeEnd {
  ChangeStep step = ChangeStep::write;
  std::optional<TransactionError> file;  // begin and write: what failed on which file
  std::string cause;                     // before_writes and after_writes: their message
                                         // (both empty when an exception ended the step)
  RollBackReport report;                 // what the roll-back could not put back
  std::string backup_folder;             // where the old copies of those stay
};

struct ChangeFailure {
  ChangeStep step = ChangeStep::compute;
  std::string message;       // busy and pending: empty, the caller words it (kWriterBusy,
                             // kChangePending); compute: its message; later steps: what
                             // rolled_back made of it
  std::string pending = {};  // pending: the change folder whose record stands
};

struct ChangeSteps {
  std::string name;  // what the change is, for the journal
  RollBack policy = RollBack::stop_at_first_failure;
  std::chrono::milliseconds wait = writer_wait();
  // The files the change may stage, and the records its recovery acts on
  // may name (runtime/writer_lock.h).
  ChangeFiles files;
  // Reads what the change is computed from and stages its writes. A change
  // that stages nothing ends here (a write of its own under the lock, or
  // nothing to do).
  std::function<Status(FileTransaction&)> compute;
  // Optional: after the record, before the first write.
  std::function<Status()> before_writes;
  // Optional: the stop test of apply().
  std::function<bool()> stop;
  // Optional: after the writes; success commits.
  std::function<Status()> after_writes;
  // Optional: after the commit, still under the lock.
  std::function<void()> committed;
  // Optional: a failure past begin(), before the roll-back.
  std::function<void(ChangeStep)> before_roll_back;
  // After the roll-back: the failure's message (default: the cause).
  std::function<std::string(const ChangeEnd&)> rolled_back;
};

Result<void, ChangeFailure> run_guarded_change(const std::string& home, const ChangeSteps& steps);

}  // namespace qorvane::runtime
