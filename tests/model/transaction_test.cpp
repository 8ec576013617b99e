/*
 * Tests the config-file transaction. back_up_files records each target's content or its absence,
 * write_config_file writes the targets one by one, and restore_backups writes the recorded content
 * back and removes files that were absent. run_transaction chains these steps in the order the
 * commands use them. The table-driven test places obstacles in the folder, either before the
 * backup or between writes, and compares folder snapshots to check that each file ends up whole,
 * new or unchanged. Further tests cover how backups treat empty, missing and unreadable files, how
 * restoring stops at its first failure, and how BackupMap orders its paths.
 */
#include "model/transaction.h"

#include <map>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorvane {
namespace {

using testing::file_mode;
using testing::folder_snapshot;

// One transaction as the commands run it: back up, write each file, and
// write the backups back on the first failure.
struct TransactionRun {
  // True only once back_up_files has succeeded; false means no file was written and no restore
  // ran.
  bool backup_ok = false;
  Status result;
  // Engaged only when a write failed after a successful backup. It then holds the outcome of
  // writing the backups back, kept apart from the write's own failure in result.
  std::optional<Status> restore;
};

// Backs up every path before the first write, so a roll-back can reach files not yet written.
// before_write(i) runs just ahead of write i, which lets a test change the folder between writes.
// The first failed write triggers restore_backups and ends the run with that write's status, so
// later files are never written.
TransactionRun run_transaction(const testing::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files,
                               const std::function<void(size_t)>& before_write) {
  TransactionRun run;
  std::vector<std::string> paths;
  // paths keeps the index of files, so paths[i] is written with files[i].second.
  for (const auto& [rel, content] : files) paths.push_back(dir.file(rel));
  auto backup = back_up_files(paths);
  // A failed backup returns before anything is written, leaving restore empty.
  if (!backup) {
    run.result = fail(backup.error());
    return run;
  }
  run.backup_ok = true;
  for (size_t i = 0; i < files.size(); ++i) {
    if (before_write) before_write(i);
    Status written = write_config_file(paths[i], files[i].second);
    if (!written) {
      // The restore's own status is stored separately, so a test can tell a failed write from a
      // failed roll-back.
      run.restore = restore_backups(*backup);
      run.result = written;
      return run;
    }
  }
  return run;
}

// Each case starts from fresh config.yaml and providers/nodes.yaml holding old text, with
// rules.yaml absent so that its backup records absence.
TEST(FileTransaction, FaultsLeaveEveryFileWholeNewOrUnchanged) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"config.yaml", "new config\n"},
      {"providers/nodes.yaml", "new nodes\n"},
      {"rules.yaml", "new rules\n"},
  };
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> setup;      // structure present from the start
    std::function<void(const testing::TempDir&, size_t)> inject;  // structure appearing during the writes
    std::vector<std::pair<std::string, std::string>> files;
    std::string injected;  // relative path the injection adds
    // Whether back_up_files is expected to succeed; it is false for obstacles that exist from the
    // start.
    bool backup_ok;
    // Whether writing the backups back is expected to succeed; it is only checked when the backup
    // succeeded.
    bool restore_ok;
  } cases[] = {
      {"no fault", nullptr, nullptr, files, "", true, true},
      {"regular file where a parent folder should be, from the start",
       [](const testing::TempDir& d) { d.write("cache", "not a folder"); }, nullptr,
       {{"config.yaml", "new config\n"}, {"cache/state/run.yaml", "new run\n"}}, "", false, true},
      {"regular file where a parent folder should be, appearing mid-way", nullptr,
       [](const testing::TempDir& d, size_t i) {
         // At i == 1, config.yaml already holds its new text. A regular file named cache now
         // blocks the parent folders of cache/state/run.yaml, which forces config.yaml to be
         // rolled back.
         if (i == 1) d.write("cache", "not a folder");
       },
       {{"config.yaml", "new config\n"}, {"cache/state/run.yaml", "new run\n"}}, "cache", true, true},
      {"rename onto a non-empty directory", nullptr,
       [](const testing::TempDir& d, size_t i) {
         // At i == 2 the first two files are already new, and rules.yaml, backed up as absent, has
         // just become a directory with content in it.
         if (i == 2) d.write("rules.yaml/inside", "keep");
       },
       // The restore cannot remove the directory it finds where an absent file was.
       files, "rules.yaml", true, false},
      {"directory where a file should be, from the start",
       [](const testing::TempDir& d) { d.write("rules.yaml/inside", "keep"); }, nullptr, files, "", false, true},
      {"empty directory where a file should be, from the start",
       [](const testing::TempDir& d) { d.mkdir("rules.yaml"); }, nullptr, files, "", false, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("config.yaml", "old config\n", 0644);
    dir.write("providers/nodes.yaml", "old nodes\n", 0644);
    if (c.setup) c.setup(dir);
    // Taken after setup, so obstacles present from the start count as part of the expected end
    // state.
    auto before = folder_snapshot(dir.path());

    TransactionRun run = run_transaction(dir, c.files, [&](size_t i) {
      if (c.inject) c.inject(dir, i);
    });
    EXPECT_EQ(run.backup_ok, c.backup_ok);

    if (std::string(c.name) == "no fault") {
      ASSERT_TRUE(run.result.ok());
      for (const auto& [rel, content] : c.files) {
        EXPECT_EQ(dir.read(rel), content);
        // Written files get mode 0600, even where the old file was 0644.
        EXPECT_EQ(file_mode(dir.file(rel)), 0600u);
      }
      EXPECT_EQ(folder_snapshot(dir.path()).size(), before.size() + 1);  // rules.yaml added
      continue;
    }

    ASSERT_FALSE(run.result.ok());
    // A failed backup and a failed write both surface as kWriteConfigFailed.
    EXPECT_EQ(run.result.error(), kWriteConfigFailed);
    if (!c.backup_ok) {
      EXPECT_FALSE(run.restore.has_value());  // failed before the first write
    } else {
      ASSERT_TRUE(run.restore.has_value());
      EXPECT_EQ(run.restore->ok(), c.restore_ok);
      if (!c.restore_ok) {
        EXPECT_EQ(run.restore->error(), kRestoreConfigFailed);
      }
    }
    // Whatever was injected stays; everything else is exactly as before, with
    // no temporary files left.
    auto after = folder_snapshot(dir.path());
    // Drops the injected path and everything under it. The "/" in the prefix test keeps a sibling
    // such as "cachex" in the comparison, and rfind(p, 0) == 0 is a starts-with check.
    if (!c.injected.empty()) {
      for (auto it = after.begin(); it != after.end();) {
        if (it->first == c.injected || it->first.rfind(c.injected + "/", 0) == 0)
          it = after.erase(it);
        else
          ++it;
      }
    }
    EXPECT_EQ(after, before);
  }
}

// An empty file is recorded as an engaged optional holding "", not as absence, so a roll-back
// writes it back instead of deleting it.
TEST(BackUpFiles, RecordsContentAndAbsence) {
  testing::TempDir dir;
  dir.write("a.yaml", "A");
  dir.write("empty.yaml", "");
  auto map = back_up_files({dir.file("a.yaml"), dir.file("missing.yaml"), dir.file("empty.yaml")});
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->at(dir.file("a.yaml")), std::optional<std::string>("A"));
  EXPECT_EQ(map->at(dir.file("empty.yaml")), std::optional<std::string>(""));
  EXPECT_EQ(map->at(dir.file("missing.yaml")), std::nullopt);
}

TEST(BackUpFiles, ExistingButUnreadableIsNotAbsent) {
  // stat succeeds but reading fails (EISDIR): recording it as absent would
  // delete it on roll-back.
  testing::TempDir dir;
  dir.write("custom-nodes.json/inside", "keep");
  // A directory exists but cannot be read as a file, and the error carries the errno value EISDIR.
  auto read = read_file_for_backup(dir.file("custom-nodes.json"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), EISDIR);

  // One unreadable entry fails the whole backup, while the missing config.yaml beside it would be
  // fine on its own.
  auto map = back_up_files({dir.file("config.yaml"), dir.file("custom-nodes.json")});
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error(), kWriteConfigFailed);

  // A path that does not exist reads successfully as an empty optional, which is how absence is
  // recorded.
  auto missing = read_file_for_backup(dir.file("nothing-here"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

// An entry recorded as absent is removed, and removing one that never existed still counts as
// success.
TEST(RestoreBackups, WritesBackAndRemovesCreatedFiles) {
  testing::TempDir dir;
  dir.write("changed.yaml", "new");
  dir.write("created.yaml", "made by the failed transaction");
  BackupMap map;
  map[dir.file("changed.yaml")] = "old";
  map[dir.file("created.yaml")] = std::nullopt;
  map[dir.file("never-existed.yaml")] = std::nullopt;
  ASSERT_TRUE(restore_backups(map).ok());
  EXPECT_EQ(dir.read("changed.yaml"), "old");
  EXPECT_EQ(file_mode(dir.file("changed.yaml")), 0600u);
  EXPECT_FALSE(dir.exists("created.yaml"));
  EXPECT_FALSE(dir.exists("never-existed.yaml"));
}

// Entries are processed in BackupMap order, and a/x.yaml comes first. Its write fails because a is
// a regular file, so b.yaml and c.yaml are left exactly as they were.
TEST(RestoreBackups, StopsAtTheFirstFailure) {
  testing::TempDir dir;
  dir.write("a", "regular file where a folder should be");
  dir.write("b.yaml", "new b");
  dir.write("c.yaml", "created");
  BackupMap map;
  map[dir.file("a/x.yaml")] = "old x";
  map[dir.file("b.yaml")] = "old b";
  map[dir.file("c.yaml")] = std::nullopt;
  Status restored = restore_backups(map);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), kWriteConfigFailed);
  EXPECT_EQ(dir.read("b.yaml"), "new b");
  EXPECT_TRUE(dir.exists("c.yaml"));

  // A removal that fails gives the restore message; earlier entries are done.
  testing::TempDir second;
  second.write("1.yaml", "new");
  second.write("2.yaml/inside", "x");
  BackupMap removal;
  removal[second.file("1.yaml")] = "old";
  removal[second.file("2.yaml")] = std::nullopt;
  // 1.yaml sorts before 2.yaml and is restored first. Removing the non-empty directory 2.yaml then
  // fails with kRestoreConfigFailed rather than kWriteConfigFailed.
  restored = restore_backups(removal);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), kRestoreConfigFailed);
  EXPECT_EQ(second.read("1.yaml"), "old");
}

// Eight insertions leave six keys, because "home//a/z.yaml" and "home/./b.yaml" find the keys
// inserted earlier, whose spelling is kept. "home/a/z.yaml" sorts before "home/a-b.yaml" although
// '-' is a lower byte than '/', because the component "a" ends first. "home/Z.yaml" precedes the
// lowercase names by byte value, and the name whose first byte is above 0x7F sorts last.
TEST(BackupMap, OrdersPathsComponentByComponent) {
  BackupMap map;
  for (const char* p : {"home/b.yaml", "home/a-b.yaml", "home/a/z.yaml", "home/\xC3\xA9.yaml", "home/Z.yaml",
                        "/abs/x", "home//a/z.yaml", "home/./b.yaml"})
    map[p] = std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  // Repeated separators and inner "." name the same file; "/" ends a component
  // before any byte, and bytes compare unsigned.
  EXPECT_EQ(keys, (std::vector<std::string>{"/abs/x", "home/Z.yaml", "home/a/z.yaml", "home/a-b.yaml",
                                             "home/b.yaml", "home/\xC3\xA9.yaml"}));
}

}  // namespace
}  // namespace qorvane
