// A file transaction and the recovery of a killed one, each killed at every
// rename it makes (a program of their own with the preloaded crash library):
// whatever was cut short, the next recovery ends with the whole old or the
// whole new set of files and no journal.
#include <gtest/gtest.h>

#include "runtime/journal.h"
#include "support/crash_point.h"
#include "support/temp_dir.h"

namespace qorvane::runtime {
namespace {

namespace qt = qorvane::testing;

class TransactionCrashPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("config.yaml", "old config\n", 0644);  // readable by others: a private copy
    dir.write("providers/nodes.yaml", "old nodes\n", 0600);  // private: a hard link
    start = qt::folder_state(dir.path());
  }

  qt::CrashRun killed(const char* mode, int n) {
    return qt::run_killed_at_rename(QORVANE_TRANSACTION_RUN, {dir.path(), mode}, n);
  }
  qt::ProgramResult whole(const char* mode) {
    return qt::run_program(QORVANE_TRANSACTION_RUN, {dir.path(), mode});
  }
  qt::CrashPointChange change(const char* mode) {
    qt::CrashPointChange c;
    c.prepare = [this] { qt::restore_folder_state(dir.path(), start); };
    c.killed = [this, mode](int n) { return killed(mode, n); };
    c.whole = [this, mode] { return whole(mode); };
    c.later = [this] { EXPECT_TRUE(whole("recover").ok()); };
    c.state = [this] {
      qt::FolderState state = qt::folder_state(dir.path());
      for (const auto& [name, entry] : qt::folder_state(tmp.path()))
        state["$TMPDIR/" + name] = entry;
      return state;
    };
    return c;
  }

  qt::TempDir dir;
  qt::TempDir tmp;
  // Recovery also sweeps the system's temporary folder: this test's own.
  qt::EnvOverride env{{"TMPDIR", tmp.path()}};
  qt::FolderState start;
};

TEST_F(TransactionCrashPoints, ACommittedChange) {
  // The record and three files.
  EXPECT_GE(qt::expect_every_crash_point_recovers(change("commit")), 4);
  EXPECT_EQ(dir.read("config.yaml"), "new config\n");
}

TEST_F(TransactionCrashPoints, AChangeRolledBack) {
  // The record, three files written, then two put back (the new one is removed).
  EXPECT_GE(qt::expect_every_crash_point_recovers(change("roll-back")), 6);
  EXPECT_EQ(qt::state_differences(start, qt::folder_state(dir.path())), "");
}

// A recovery killed at each of its own renames, after a change killed at
// each of its: the next recovery still ends whole.
TEST_F(TransactionCrashPoints, ARecoveryCutShort) {
  const qt::FolderState old_set = start;
  ASSERT_TRUE(whole("commit").ok());
  const qt::FolderState new_set = qt::folder_state(dir.path());
  int cut_short = 0;
  for (int n = 1;; ++n) {
    qt::restore_folder_state(dir.path(), start);
    if (!killed("commit", n).killed) break;
    for (int m = 1;; ++m) {
      SCOPED_TRACE("change killed at rename " + std::to_string(n) + ", recovery at " +
                   std::to_string(m));
      qt::restore_folder_state(dir.path(), start);
      ASSERT_TRUE(killed("commit", n).killed);
      if (!killed("recover", m).killed) break;
      ASSERT_LT(m, 40) << "the recovery is never done";
      ++cut_short;
      ASSERT_TRUE(whole("recover").ok());
      const qt::FolderState state = qt::folder_state(dir.path());
      EXPECT_TRUE(state == old_set || state == new_set)
          << "against the old:\n" << qt::state_differences(old_set, state) << "against the new:\n"
          << qt::state_differences(new_set, state);
    }
    ASSERT_LT(n, 40) << "the change is never done";
  }
  // Putting back two files cut short at each of its renames, at least.
  EXPECT_GE(cut_short, 2);
}

}  // namespace
}  // namespace qorvane::runtime
