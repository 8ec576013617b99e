#include "runtime/guarded_change.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/journal.h"
#include "support/temp_dir.h"

namespace qorvane::runtime {
namespace {

using testing::TempDir;

// A change of two files with every step recorded; `failing` names the step
// that fails (none: the change commits), with its error or, when throwing,
// by running out of memory.
struct ChangeRun {
  std::vector<std::string> steps;
  Result<void, ChangeFailure> outcome = {};
  bool out_of_memory = false;
};

ChangeRun run_change(const TempDir& dir, std::optional<ChangeStep> failing, bool throwing = false) {
  ChangeRun run;
  auto failure = [&](const char* message) -> Status {
    if (throwing) throw std::bad_alloc();
    return fail(std::string(message));
  };
  ChangeSteps steps;
  steps.name = "test";
  steps.compute = [&](FileTransaction& change) -> Status {
    // The lock is held from the first read on: a try of another holder fails.
    auto other = WriterLock::take(dir.path(), kTryOnce);
    run.steps.push_back(other ? "compute, lock free" : "compute, lock held");
    if (failing == ChangeStep::compute) return failure("no plan");
    change.write(dir.file("a.yaml"), "new a");
    change.write(dir.file("b.yaml"), "new b");
    return {};
  };
  steps.before_writes = [&]() -> Status {
    run.steps.push_back("before writes, a=" + dir.read("a.yaml").value_or("-"));
    if (failing == ChangeStep::before_writes) return failure("not ready");
    // A folder where b.yaml must go: its write fails.
    if (failing == ChangeStep::write && !throwing) dir.mkdir("b.yaml/inside");
    return {};
  };
  // Thrown between the two writes.
  steps.stop = [&, written = 0]() mutable {
    if (failing == ChangeStep::write && throwing && written++ == 1) throw std::bad_alloc();
    return false;
  };
  steps.after_writes = [&]() -> Status {
    run.steps.push_back("after writes, a=" + dir.read("a.yaml").value_or("-"));
    if (failing == ChangeStep::after_writes) return failure("no reload");
    return {};
  };
  steps.committed = [&] { run.steps.push_back("committed"); };
  steps.before_roll_back = [&](ChangeStep) {
    std::filesystem::remove_all(dir.file("b.yaml"));
    run.steps.push_back("before roll-back, a=" + dir.read("a.yaml").value_or("-"));
  };
  steps.rolled_back = [&](const ChangeEnd& end) {
    run.steps.push_back("rolled back, a=" + dir.read("a.yaml").value_or("-"));
    return "ended: " + end.cause;
  };
  try {
    run.outcome = run_guarded_change(dir.path(), steps);
  } catch (const std::bad_alloc&) {
    run.out_of_memory = true;
  }
  return run;
}

// An exception past begin() ends the change as that step's failure does,
// the caller's roll-back steps included, and then goes on; one in compute
// goes on with nothing written.
TEST(GuardedChange, StepsInOrderAndEveryFailurePutsTheFilesBack) {
  struct Row {
    std::optional<ChangeStep> failing;
    std::vector<std::string> steps;
    std::string message;  // empty: success
    bool throwing = false;
  } rows[] = {
      {std::nullopt,
       {"compute, lock held", "before writes, a=old a", "after writes, a=new a", "committed"},
       ""},
      {ChangeStep::compute, {"compute, lock held"}, "no plan"},
      {ChangeStep::before_writes,
       {"compute, lock held", "before writes, a=old a", "before roll-back, a=old a",
        "rolled back, a=old a"},
       "ended: not ready"},
      {ChangeStep::write,
       {"compute, lock held", "before writes, a=old a", "before roll-back, a=new a",
        "rolled back, a=old a"},
       "ended: "},
      {ChangeStep::after_writes,
       {"compute, lock held", "before writes, a=old a", "after writes, a=new a",
        "before roll-back, a=new a", "rolled back, a=old a"},
       "ended: no reload"},
      {ChangeStep::compute, {"compute, lock held"}, "out of memory in compute", true},
      {ChangeStep::before_writes,
       {"compute, lock held", "before writes, a=old a", "before roll-back, a=old a",
        "rolled back, a=old a"},
       "out of memory before the writes",
       true},
      {ChangeStep::write,
       {"compute, lock held", "before writes, a=old a", "before roll-back, a=new a",
        "rolled back, a=old a"},
       "out of memory between the writes",
       true},
      {ChangeStep::after_writes,
       {"compute, lock held", "before writes, a=old a", "after writes, a=new a",
        "before roll-back, a=new a", "rolled back, a=old a"},
       "out of memory after the writes",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    TempDir dir;
    dir.write("a.yaml", "old a");
    ChangeRun run = run_change(dir, row.failing, row.throwing);
    EXPECT_EQ(run.steps, row.steps);
    EXPECT_EQ(run.out_of_memory, row.throwing);
    if (row.throwing) {
      EXPECT_EQ(dir.read("a.yaml"), "old a");
      EXPECT_FALSE(dir.exists("b.yaml"));
    } else if (row.message.empty()) {
      ASSERT_TRUE(run.outcome.ok());
      EXPECT_EQ(dir.read("b.yaml"), "new b");
    } else {
      ASSERT_FALSE(run.outcome.ok());
      EXPECT_EQ(run.outcome.error().step, *row.failing);
      EXPECT_EQ(run.outcome.error().message, row.message);
      EXPECT_EQ(dir.read("a.yaml"), "old a");
    }
    EXPECT_FALSE(dir.exists(kJournalFolder));
    // The lock is gone with the change.
    EXPECT_TRUE(WriterLock::take(dir.path(), kTryOnce).ok());
  }
}

// The caller's roll-back steps run once: what they throw goes on as it is.
TEST(GuardedChange, AnExceptionOfTheRollBackStepsIsNotCaughtAgain) {
  TempDir dir;
  dir.write("a.yaml", "old a");
  int before_roll_back = 0, rolled_back = 0;
  ChangeSteps steps;
  steps.name = "test";
  steps.compute = [&](FileTransaction& change) -> Status {
    change.write(dir.file("a.yaml"), "new a");
    return {};
  };
  steps.after_writes = []() -> Status { throw std::bad_alloc(); };
  steps.before_roll_back = [&](ChangeStep) { ++before_roll_back; };
  steps.rolled_back = [&](const ChangeEnd&) -> std::string {
    ++rolled_back;
    throw std::runtime_error("the old service did not come back");
  };
  EXPECT_THROW(run_guarded_change(dir.path(), steps), std::runtime_error);
  EXPECT_EQ(before_roll_back, 1);
  EXPECT_EQ(rolled_back, 1);
  EXPECT_EQ(dir.read("a.yaml"), "old a");
  EXPECT_FALSE(dir.exists(kJournalFolder));
  EXPECT_TRUE(WriterLock::take(dir.path(), kTryOnce).ok());
}

// A killed change's record is put back before the next change reads.
TEST(GuardedChange, RecoversBeforeItsFirstRead) {
  TempDir dir;
  dir.write("a.yaml", "half-done a");
  dir.write(std::string(kJournalFolder) + "/change-AAAAAA/a.yaml", "old a", 0600);
  dir.write(
      std::string(kJournalFolder) + "/change-AAAAAA/record",
      R"({"change":"x","files":[{"path":"a.yaml","backup":"a.yaml","mode":null,"digest":"x"}]})");
  std::string seen;
  ChangeSteps steps;
  steps.name = "test";
  steps.compute = [&](FileTransaction&) -> Status {
    seen = dir.read("a.yaml").value_or("-");
    return {};
  };
  ASSERT_TRUE(run_guarded_change(dir.path(), steps).ok());
  EXPECT_EQ(seen, "old a");
  EXPECT_FALSE(dir.exists(kJournalFolder));
}

// A record recovery cannot yet finish (here its change folder's lock is held
// by someone else): the change refuses, naming it, before it reads anything,
// and so does a transaction's begin(). Once the lock goes, the next change
// puts the record back first.
TEST(GuardedChange, RefusesWhileARecordCannotYetGoBack) {
  TempDir dir;
  dir.write("a.yaml", "half-done a");
  const std::string change = dir.mkdir(std::string(kJournalFolder) + "/change-AAAAAA");
  dir.write(std::string(kJournalFolder) + "/change-AAAAAA/a.yaml", "old a", 0600);
  dir.write(
      std::string(kJournalFolder) + "/change-AAAAAA/record",
      R"({"change":"x","files":[{"path":"a.yaml","backup":"a.yaml","mode":null,"digest":"x"}]})");
  const int held = ::open(change.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto before = testing::folder_snapshot(dir.path());

  bool computed = false;
  ChangeSteps steps;
  steps.name = "test";
  steps.compute = [&](FileTransaction& transaction) -> Status {
    computed = true;
    transaction.write(dir.file("a.yaml"), "new a");
    return {};
  };
  auto refused = run_guarded_change(dir.path(), steps);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().step, ChangeStep::pending);
  EXPECT_EQ(refused.error().pending, change);
  EXPECT_FALSE(computed);
  {
    auto lock = WriterLock::take(dir.path(), kTryOnce);
    ASSERT_TRUE(lock.ok());
    FileTransaction transaction(*lock, "test", RollBack::stop_at_first_failure);
    transaction.write(dir.file("b.yaml"), "new b");
    auto begun = transaction.begin();
    ASSERT_FALSE(begun.ok());
    EXPECT_EQ(begun.error().step, TransactionStep::journal);
    EXPECT_EQ(begun.error().file.error, EBUSY);
    EXPECT_EQ(begun.error().file.path, change);
  }
  EXPECT_EQ(testing::folder_snapshot(dir.path()), before);

  ::close(held);
  std::string seen;
  steps.compute = [&](FileTransaction& transaction) -> Status {
    seen = dir.read("a.yaml").value_or("-");
    transaction.write(dir.file("a.yaml"), "new a");
    return {};
  };
  ASSERT_TRUE(run_guarded_change(dir.path(), steps).ok());
  EXPECT_EQ(seen, "old a");
  EXPECT_EQ(dir.read("a.yaml"), std::optional<std::string>("new a"));
  EXPECT_FALSE(dir.exists(kJournalFolder));
}

// Another writer holds the lock past the wait: nothing is read or written.
TEST(GuardedChange, BusyPastTheWaitComputesNothing) {
  TempDir dir;
  auto held = WriterLock::take(dir.path(), kTryOnce);
  ASSERT_TRUE(held.ok());
  bool computed = false;
  ChangeSteps steps;
  steps.name = "test";
  steps.wait = std::chrono::milliseconds(200);
  steps.compute = [&](FileTransaction&) -> Status {
    computed = true;
    return {};
  };
  const auto start = std::chrono::steady_clock::now();
  auto done = run_guarded_change(dir.path(), steps);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().step, ChangeStep::busy);
  EXPECT_FALSE(computed);
}

}  // namespace
}  // namespace qorvane::runtime
