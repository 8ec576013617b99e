/*
 * Tests the file helpers that commands chain into a transaction. write_file_atomic replaces a
 * file's content and mode in one step, leaving no temporary file. back_up_files records each
 * path's content or absence, and restore_backups writes those back or removes files that did not
 * exist. make_temp_folder and random_hex create private, randomly named scratch folders. Failure
 * cases snapshot the whole tree before and after and require it unchanged apart from injected
 * structure, with kWriteConfigFailed or kRestoreConfigFailed as the error.
 */
#include "transaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace fs = std::filesystem;

// Returns the permission, setuid, setgid and sticky bits. It returns 0 when stat fails, so a
// missing path matches no expected mode.
mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry below root: relative path -> "dir" or the file's content.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // The map is ordered by path, so two snapshots are equal only if they hold the same entries with
  // the same contents. A leftover temporary file shows up as an extra entry.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_directory())
      tree[rel] = "dir";
    else
      tree[rel] = "file:" + testing::read_file(entry.path().string()).value_or("<unreadable>");
  }
  return tree;
}

// The umask is process-wide. umask returns the previous mask, which is put back when the scope
// ends.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// With umask 077, the created folders are 0700 and the file is 0600.
TEST(WriteFileAtomic, CreatesMissingFoldersAndAPrivateFile) {
  UmaskScope mask(077);
  testing::TempDir dir;
  std::string path = dir.file("a/b/c/config.yaml");
  ASSERT_TRUE(write_file_atomic(path, "mode: rule\n").ok());
  EXPECT_EQ(dir.read("a/b/c/config.yaml"), "mode: rule\n");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(dir.file("a")), 0700u);
  EXPECT_EQ(file_mode(dir.file("a/b/c")), 0700u);
  // Four entries are a, a/b, a/b/c and config.yaml.
  EXPECT_EQ(snapshot(dir.path()).size(), 4u);  // three folders and the file, no temporary file
}

TEST(WriteFileAtomic, ReplacesContentAndModeInOneStep) {
  testing::TempDir dir;
  std::string path = dir.write("nodes.yaml", "old content that is longer\n", 0644);
  ASSERT_TRUE(write_file_atomic(path, "new\n").ok());
  EXPECT_EQ(dir.read("nodes.yaml"), "new\n");
  // The old 0644 mode is not kept: the replacement is always written as 0600.
  EXPECT_EQ(file_mode(path), 0600u);

  ASSERT_TRUE(write_file_atomic(path, "").ok());
  EXPECT_EQ(dir.read("nodes.yaml"), "");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

TEST(WriteFileAtomic, RelativePathWithoutFolderUsesTheWorkingFolder) {
  testing::TempDir dir;
  std::string old = fs::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Status written = write_file_atomic("plain.txt", "x");
  // The working folder is restored before any assertion, so a failed check cannot leave the
  // process in the temporary folder.
  ASSERT_EQ(::chdir(old.c_str()), 0);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(dir.read("plain.txt"), "x");
}

// In all three cases the target cannot be written: a regular file blocks the parent folder, or a
// directory, empty or not, sits at the target. The tree must stay as it was.
TEST(WriteFileAtomic, FailuresLeaveTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> setup;
    std::string target;
  } cases[] = {
      {"regular file where a folder should be", [](const testing::TempDir& d) { d.write("providers", "file"); },
       "providers/nodes.yaml"},
      {"non-empty directory at the target", [](const testing::TempDir& d) { d.write("config.yaml/keep", "k"); },
       "config.yaml"},
      {"empty directory at the target", [](const testing::TempDir& d) { d.mkdir("config.yaml"); }, "config.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    c.setup(dir);
    auto before = snapshot(dir.path());
    Status written = write_file_atomic(dir.file(c.target), "new");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), kWriteConfigFailed);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// Six threads each write 10 times a 20000-byte file of one repeated letter. The final file must be
// one writer's version whole.
TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeVersion) {
  testing::TempDir dir;
  std::string path = dir.file("shared.yaml");
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([t, &path] {
      std::string content(20000, static_cast<char>('a' + t));
      // A failed ASSERT inside the lambda only returns from the thread.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(write_file_atomic(path, content).ok());
    });
  }
  for (auto& w : writers) w.join();
  auto content = dir.read("shared.yaml");
  ASSERT_TRUE(content.has_value());
  ASSERT_EQ(content->size(), 20000u);
  // Every byte equals the first, so no two versions were mixed.
  EXPECT_EQ(content->find_first_not_of(content->front()), std::string::npos);
  // One entry: no writer left a temporary file behind.
  EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

// One transaction as the commands run it: back up, write each file, and
// write the backups back on the first failure.
struct TransactionRun {
  bool backup_ok = false;
  Status result;
  // Stays empty when no restore was attempted.
  std::optional<Status> restore;
};

TransactionRun run_transaction(const testing::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files,
                               const std::function<void(size_t)>& before_write) {
  TransactionRun run;
  std::vector<std::string> paths;
  for (const auto& [rel, content] : files) paths.push_back(dir.file(rel));
  // A failed backup returns before any file is written.
  auto backup = back_up_files(paths);
  if (!backup) {
    run.result = fail(backup.error());
    return run;
  }
  run.backup_ok = true;
  for (size_t i = 0; i < files.size(); ++i) {
    // The hook runs before each write, so a case can change the tree part-way through the
    // transaction.
    if (before_write) before_write(i);
    Status written = write_file_atomic(paths[i], files[i].second);
    if (!written) {
      // The restore outcome is kept apart from the write error, so both can be checked.
      run.restore = restore_backups(*backup);
      run.result = written;
      return run;
    }
  }
  return run;
}

// Every case starts with config.yaml and providers/nodes.yaml at 0644, and rules.yaml absent. When
// reading a path for the backup fails, as through the regular file cache or at a directory
// rules.yaml, backup_ok is false and nothing is written.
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
    bool backup_ok;
    bool restore_ok;
  } cases[] = {
      {"no fault", nullptr, nullptr, files, "", true, true},
      {"regular file where a parent folder should be, from the start",
       [](const testing::TempDir& d) { d.write("cache", "not a folder"); }, nullptr,
       {{"config.yaml", "new config\n"}, {"cache/state/run.yaml", "new run\n"}}, "", false, true},
      {"regular file where a parent folder should be, appearing mid-way", nullptr,
       [](const testing::TempDir& d, size_t i) {
         // cache appears just before the second write. That write fails, the backup of config.yaml
         // is written back, and the injected cache stays.
         if (i == 1) d.write("cache", "not a folder");
       },
       {{"config.yaml", "new config\n"}, {"cache/state/run.yaml", "new run\n"}}, "cache", true, true},
      {"rename onto a non-empty directory", nullptr,
       [](const testing::TempDir& d, size_t i) {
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
    auto before = snapshot(dir.path());

    TransactionRun run = run_transaction(dir, c.files, [&](size_t i) {
      if (c.inject) c.inject(dir, i);
    });
    EXPECT_EQ(run.backup_ok, c.backup_ok);

    // Without a fault, every file holds its new content at 0600.
    if (std::string(c.name) == "no fault") {
      ASSERT_TRUE(run.result.ok());
      for (const auto& [rel, content] : c.files) {
        EXPECT_EQ(dir.read(rel), content);
        EXPECT_EQ(file_mode(dir.file(rel)), 0600u);
      }
      EXPECT_EQ(snapshot(dir.path()).size(), before.size() + 1);  // rules.yaml added
      continue;
    }

    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), kWriteConfigFailed);
    // Without a backup, no restore is tried. With one, the restore outcome is compared with the
    // case's expectation.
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
    auto after = snapshot(dir.path());
    if (!c.injected.empty()) {
      for (auto it = after.begin(); it != after.end();) {
        // Removes the injected path and everything under it. The "/" suffix keeps a sibling such
        // as "cachex" from matching "cache".
        if (it->first == c.injected || it->first.rfind(c.injected + "/", 0) == 0)
          it = after.erase(it);
        else
          ++it;
      }
    }
    EXPECT_EQ(after, before);
  }
}

// An empty file is backed up as an empty string, and a missing one as no value, so the restore can
// tell a rewrite from a removal.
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
  // The path exists but reading it fails with EISDIR. That is an error, not an absence.
  auto read = read_file_for_backup(dir.file("custom-nodes.json"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), EISDIR);

  // One unreadable path fails the whole backup with kWriteConfigFailed.
  auto map = back_up_files({dir.file("config.yaml"), dir.file("custom-nodes.json")});
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error(), kWriteConfigFailed);

  // A path that does not exist reads as success with no value, which is the absence record.
  auto missing = read_file_for_backup(dir.file("nothing-here"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

// Content is written back at 0600. A no-value entry removes the file, and a path that never
// existed is not an error.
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

TEST(RestoreBackups, StopsAtTheFirstFailure) {
  testing::TempDir dir;
  dir.write("a", "regular file where a folder should be");
  dir.write("b.yaml", "new b");
  dir.write("c.yaml", "created");
  BackupMap map;
  // The map is ordered, so "a/x.yaml" comes first. Its write fails because a is a regular file,
  // and b.yaml and c.yaml are left untouched.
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
  restored = restore_backups(removal);
  ASSERT_FALSE(restored.ok());
  // A failed removal reports kRestoreConfigFailed, unlike a failed write-back. The entry before
  // it, 1.yaml, has already been restored.
  EXPECT_EQ(restored.error(), kRestoreConfigFailed);
  EXPECT_EQ(second.read("1.yaml"), "old");
}

TEST(BackupMap, OrdersPathsComponentByComponent) {
  BackupMap map;
  // The eight inserts leave six keys, because "home//a/z.yaml" and "home/./b.yaml" fall onto
  // existing entries. "home/a/z.yaml" precedes "home/a-b.yaml" because the component "a" ends
  // before "a-b" does.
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

// random_hex(n) gives 2n lowercase hex characters, and n = 0 gives the empty string.
TEST(RandomHex, LengthAndAlphabet) {
  EXPECT_EQ(random_hex(0), "");
  std::set<std::string> seen;
  for (size_t n : {1u, 6u, 20u, 32u}) {
    std::string hex = random_hex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Four calls with 20 give four different strings.
    seen.insert(random_hex(20));
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(TempFolder, NamedPrivateAndRemovedWithItsContents) {
  UmaskScope mask(077);
  testing::TempDir home;
  std::string path;
  {
    auto folder = make_temp_folder(".node-validate-", home.path());
    ASSERT_TRUE(folder.ok());
    path = folder->path();
    std::string name = fs::path(path).filename().string();
    // The name is the prefix plus six characters. 15 is the prefix length, so the check covers
    // only those six characters, which must be letters or digits.
    ASSERT_EQ(name.size(), std::string(".node-validate-").size() + 6);
    EXPECT_EQ(name.rfind(".node-validate-", 0), 0u);
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 15),
              std::string::npos);
    EXPECT_EQ(fs::path(path).parent_path().string(), home.path());
    EXPECT_EQ(file_mode(path), 0700u);
    testing::write_file(folder->join("sub/validate.yaml"), "x");
    // The folder moves to another object. Once that object's scope ends, the folder and its
    // contents are gone.
    TempFolder moved = std::move(*folder);
    EXPECT_TRUE(fs::exists(moved.join("sub/validate.yaml")));
  }
  EXPECT_FALSE(fs::exists(path));
}

// With no base given, TMPDIR is used, and /tmp once it is unset. A relative base is resolved
// against the working folder, so "home" in work gives work/home. A missing base or a regular file
// as base fails with kTempFolderFailed.
TEST(TempFolder, BaseFolders) {
  testing::TempDir root;
  root.mkdir("tmp");
  root.mkdir("work/home");
  testing::EnvOverride env;
  env.set("TMPDIR", root.file("tmp"));
  {
    auto folder = make_temp_folder("zomra-latency-");
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(fs::path(folder->path()).parent_path().string(), root.file("tmp"));
  }
  {
    std::string old = fs::current_path().string();
    // The working folder is restored before the result is asserted, so a failure cannot leave the
    // process elsewhere.
    ASSERT_EQ(::chdir(root.file("work").c_str()), 0);
    auto folder = make_temp_folder(".sub-stage-", std::string("home"));
    ASSERT_EQ(::chdir(old.c_str()), 0);
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(fs::path(folder->path()).parent_path().string(), root.file("work/home"));
  }
  root.write("file", "x");
  for (const std::string& base : {root.file("missing"), root.file("file")}) {
    auto folder = make_temp_folder(".chain-validate-", base);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), kTempFolderFailed);
  }
  env.unset("TMPDIR");
  auto in_tmp = make_temp_folder("qorvane-default-");
  ASSERT_TRUE(in_tmp.ok());
  EXPECT_EQ(fs::path(in_tmp->path()).parent_path().string(), "/tmp");
}

}  // namespace
}  // namespace qorvane
