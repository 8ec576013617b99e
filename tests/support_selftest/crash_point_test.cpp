/*
 * Checks run_killed_at_rename. A single mv is killed before its first rename when the count is 1,
 * and runs untouched when the count is 2. A shell that starts mv is neither counted nor killed,
 * and its env output shows that the preload and count variables are not passed on to the programs
 * it starts.
 */
#include "support/crash_point.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorvane::testing {
namespace {

TEST(CrashPoint, KillsAtTheNthRenameBeforeItHappens) {
  TempDir dir;
  dir.write("a", "x");
  // mv makes one rename: killed at the first, untouched at the second.
  CrashRun first = run_killed_at_rename("/bin/mv", {dir.file("a"), dir.file("b")}, 1);
  EXPECT_TRUE(first.killed) << first.result.describe();
  EXPECT_TRUE(dir.exists("a"));
  EXPECT_FALSE(dir.exists("b"));
  // mv makes only one rename, so a count of 2 is never reached and the move completes.
  CrashRun second = run_killed_at_rename("/bin/mv", {dir.file("a"), dir.file("b")}, 2);
  EXPECT_FALSE(second.killed);
  EXPECT_TRUE(second.result.ok()) << second.result.describe();
  EXPECT_TRUE(dir.exists("b"));
}

TEST(CrashPoint, ProgramsTheRunStartsAreNeitherCountedNorKilled) {
  TempDir dir;
  dir.write("a", "x");
  CrashRun run = run_killed_at_rename(
      "/bin/sh", {"-c", "mv \"$0\" \"$1\" && env", dir.file("a"), dir.file("b")}, 1);
  EXPECT_FALSE(run.killed);
  ASSERT_TRUE(run.result.ok()) << run.result.describe();
  EXPECT_TRUE(dir.exists("b"));
  // env prints the shell's environment, so missing entries show that the variables did not reach
  // programs the run starts.
  EXPECT_EQ(run.result.out.find("LD_PRELOAD="), std::string::npos);
  EXPECT_EQ(run.result.out.find("QORVANE_CRASH_RENAME_AT="), std::string::npos);
}

}  // namespace
}  // namespace qorvane::testing
