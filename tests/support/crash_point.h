// Crash points: a program killed with SIGKILL at its Nth rename (rename,
// renameat or renameat2), before the call, as a power cut there would; and a
// driver that kills a change at each of its renames in turn and checks what a
// later run makes of the folder.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace qorvane::testing {

struct CrashRun {
  ProgramResult result;
  bool killed = false;  // killed at the Nth rename (not by the time limit)
};

// `program` with `args`, killed at its rename number `n` (from 1). The
// programs it starts run untouched.
CrashRun run_killed_at_rename(const std::string& program, const std::vector<std::string>& args,
                              int n, RunOptions options = {});

// Every entry below root, links not followed, but those `skipped` says no to
// (relative paths): "dir", "link:" and the target, "special 0MODE" (a FIFO or
// device, never opened), "large 0MODE:" with the size and inode past 1 MiB,
// or "file 0MODE:" and the bytes.
using FolderState = std::map<std::string, std::string>;
using SkippedEntry = std::function<bool(const std::string& relative)>;
FolderState folder_state(const std::string& root, const SkippedEntry& skipped = {});
// Puts root back into `state`: other entries go (but the skipped ones),
// folders, links and files (bytes and mode) are made as recorded; a special
// or large entry cannot be.
void restore_folder_state(const std::string& root, const FolderState& state,
                          const SkippedEntry& skipped = {});
// The entries that differ between two states, one line each.
std::string state_differences(const FolderState& a, const FolderState& b);

// One change of several files, as the crash-point driver runs it.
struct CrashPointChange {
  std::function<void()> prepare;            // the folder as it is before the change, afresh
  std::function<CrashRun(int n)> killed;    // the change killed at its nth rename
  std::function<ProgramResult()> whole;     // the change, not killed
  std::function<void()> later;              // a later run that finds what a kill left
  std::function<FolderState()> state;       // what is compared (leftovers included)
  std::function<void()> finish;             // after each round (a core stopped); may be empty
};

// For each n from 1 until the change is no longer killed: prepare, kill the
// change at n, run the later command, and expect the whole old or the whole
// new state (no journal, no temporaries); then, unless the change already
// stands, the whole change must answer as an unkilled run did and leave the
// same new state. Gives the number of kill points found.
int expect_every_crash_point_recovers(const CrashPointChange& change);

}  // namespace qorvane::testing
