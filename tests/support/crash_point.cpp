/*
 * Runs a program with a preloaded library that kills it at its nth rename, records a folder as a
 * text per entry (kind, mode, bytes or size), rebuilds a folder from such a record and lists
 * differences between two. expect_every_crash_point_recovers ties these together: one whole
 * reference run fixes the old and new states, then the change is killed at rename 1, 2, … until a
 * run gets past its last rename. After each kill the recovered folder must be the whole old or the
 * whole new state, and a rerun must end like the reference.
 */
#include "support/crash_point.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

#ifndef QORVANE_CRASH_SHIM
#error "QORVANE_CRASH_SHIM must name the preloaded crash library"
#endif

namespace qorvane::testing {

namespace fs = std::filesystem;

CrashRun run_killed_at_rename(const std::string& program, const std::vector<std::string>& args,
                              int n, RunOptions options) {
  // A sanitized program accepts a preloaded library only with this option.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // An existing setting is kept: "detect_leaks=1" becomes
  // "detect_leaks=1:verify_asan_link_order=0".
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  options.env.push_back({"ASAN_OPTIONS", asan_options + "verify_asan_link_order=0"});
  options.env.push_back({"LD_PRELOAD", QORVANE_CRASH_SHIM});
  options.env.push_back({"QORVANE_CRASH_RENAME_AT", std::to_string(n)});
  CrashRun run;
  run.result = run_program(program, args, options);
  // A run that timed out does not count as killed at a rename, even when its signal is SIGKILL.
  run.killed = run.result.signal == SIGKILL && !run.result.timed_out;
  return run;
}

namespace {

// Larger files (a sparse file past a read ceiling) are told apart by size and inode.
constexpr off_t kLargestRead = 1 << 20;

std::string mode_text(mode_t mode) {
  char text[8];
  // Only permission and special bits stay: a regular file of mode 0100644 gives "0644".
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

// walk_folder without the skipped entries and what lies inside skipped folders.
template <typename Visit>
void for_each_entry(const std::string& root, const SkippedEntry& skipped, Visit visit) {
  walk_folder(root, [&](const fs::directory_entry& entry, const std::string& relative) {
    // A skipped entry is not visited, and the false return keeps what lies inside it out too.
    if (skipped && skipped(relative)) return false;
    return visit(relative, entry);
  });
}

}  // namespace

FolderState folder_state(const std::string& root, const SkippedEntry& skipped) {
  FolderState state;
  for_each_entry(root, skipped, [&](const std::string& relative, const fs::directory_entry& entry) {
    struct stat st {};
    // lstat records a link as a link rather than following it; an entry that cannot be examined is
    // left out and the walk goes on.
    if (::lstat(entry.path().c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
      state[relative] = "dir";
    } else if (S_ISLNK(st.st_mode)) {
      state[relative] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (!S_ISREG(st.st_mode)) {
      // A FIFO or a device is never opened: that could block.
      state[relative] = "special " + mode_text(st.st_mode);
    } else if (st.st_size > kLargestRead) {
      state[relative] = "large " + mode_text(st.st_mode) + ": " + std::to_string(st.st_size) +
                        " bytes, inode " + std::to_string(st.st_ino);
    } else {
      state[relative] = "file " + mode_text(st.st_mode) + ":" +
                        read_file(entry.path().string()).value_or("<unreadable>");
    }
    return true;
  });
  return state;
}

void restore_folder_state(const std::string& root, const FolderState& state,
                          const SkippedEntry& skipped) {
  // Entries absent from the record are gathered first and removed after the walk, so the tree does
  // not change under it; returning false skips the inside of a folder that goes as a whole.
  std::vector<fs::path> extra;
  for_each_entry(root, skipped, [&](const std::string& relative, const fs::directory_entry& entry) {
    if (state.count(relative) != 0) return true;
    extra.push_back(entry.path());
    return false;
  });
  for (const fs::path& path : extra) fs::remove_all(path);
  for (const auto& [relative, entry] : state) {
    const std::string path = root + "/" + relative;
    if (entry == "dir") {
      fs::create_directories(path);
    } else if (entry.starts_with("link:")) {
      fs::remove_all(path);
      fs::create_symlink(entry.substr(5), path);
    } else if (!entry.starts_with("file ")) {
      // "special" and "large" entries hold no bytes, so they cannot be made again.
      throw std::runtime_error("restore_folder_state: cannot make " + relative + " again");
    } else {
      // "file 0MODE:" and the bytes
      const size_t colon = entry.find(':');
      // For "file 0644:a:b" the first colon ends the mode, "0644" read in base 8 is 420, and the
      // bytes are "a:b" even though they hold a colon.
      const mode_t mode = static_cast<mode_t>(std::stoul(entry.substr(5, colon - 5), nullptr, 8));
      fs::remove_all(path);
      write_file(path, std::string_view(entry).substr(colon + 1), mode);
      // The recorded bits are set explicitly after writing so the file ends with exactly that
      // mode.
      if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
    }
  }
}

// Names only the keys, not their values; an empty result means the two states are equal.
std::string state_differences(const FolderState& a, const FolderState& b) {
  std::string out;
  for (const auto& [key, value] : a) {
    auto other = b.find(key);
    if (other == b.end())
      out += "only before: " + key + "\n";
    else if (other->second != value)
      out += "changed: " + key + "\n";
  }
  for (const auto& [key, value] : b)
    if (a.count(key) == 0) out += "only after: " + key + "\n";
  return out;
}

int expect_every_crash_point_recovers(const CrashPointChange& change) {
  auto finish = [&] {
    if (change.finish) change.finish();
  };
  change.prepare();
  const FolderState before = change.state();
  const ProgramResult reference = change.whole();
  // The state after a run that was never killed is the "whole new" state every later run is held
  // to.
  const FolderState after = change.state();
  finish();
  EXPECT_TRUE(reference.ok()) << reference.describe();
  // Without a working reference there is nothing to compare against, so no crash point is tried.
  if (!reference.ok()) return 0;

  // Far more than any change makes: a run that never ends being killed is a fault.
  constexpr int kMostRenames = 40;
  for (int n = 1; n <= kMostRenames; ++n) {
    SCOPED_TRACE("killed at rename " + std::to_string(n));
    // Each kill starts from a freshly prepared folder, so runs do not build on each other.
    change.prepare();
    CrashRun run = change.killed(n);
    if (!run.killed) {
      // Past the last rename: the change ran whole.
      EXPECT_EQ(run.result.exit_code, reference.exit_code) << run.result.describe();
      EXPECT_EQ(run.result.out, reference.out);
      EXPECT_EQ(state_differences(after, change.state()), "");
      finish();
      // With three renames, n 1 to 3 are killed and n 4 ends normally, so 3 crash points are
      // reported.
      return n - 1;
    }
    // Whatever the change does on its next start runs here before the folder is judged.
    change.later();
    const FolderState recovered = change.state();
    if (recovered != before && recovered != after)
      ADD_FAILURE() << "neither the whole old nor the whole new set\nagainst the old:\n"
                    << state_differences(before, recovered) << "against the new:\n"
                    << state_differences(after, recovered);
    // A change that stands already has nothing to try again.
    if (recovered != after) {
      // From the recovered folder a whole run must reach the same exit code, output and final
      // state as the reference.
      const ProgramResult again = change.whole();
      EXPECT_EQ(again.exit_code, reference.exit_code) << again.describe();
      EXPECT_EQ(again.out, reference.out);
      EXPECT_EQ(state_differences(after, change.state()), "");
    }
    finish();
  }
  // Every one of the 40 runs was killed, so the count stands at the ceiling.
  ADD_FAILURE() << "still killed after " << kMostRenames << " renames";
  return kMostRenames;
}

}  // namespace qorvane::testing
