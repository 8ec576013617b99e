#include "runtime/transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "base/file_io.h"
#include "runtime/journal.h"
#include "support/temp_dir.h"

namespace qorvane::runtime {
namespace {

using testing::file_mode;
using testing::folder_snapshot;
using testing::TempDir;

using Files = std::vector<std::pair<std::string, std::string>>;

// The snapshot without the journal, which only a change that could not be
// put back leaves behind.
std::map<std::string, std::string> files_of(const TempDir& dir) {
  auto tree = folder_snapshot(dir.path());
  for (auto it = tree.begin(); it != tree.end();)
    it = it->first.starts_with(kJournalFolder) ? tree.erase(it) : std::next(it);
  return tree;
}

// The writer lock a change holds; the folder is free in these tests.
WriterLock take_lock(const std::string& home) {
  auto lock = WriterLock::take(home, kTryOnce);
  EXPECT_TRUE(lock.ok());
  return std::move(lock).value();
}

bool journal_exists(const TempDir& dir) {
  return dir.exists(kJournalFolder);
}

TEST(FileTransaction, FaultsLeaveEveryFileWholeNewOrUnchanged) {
  const Files files = {
      {"config.yaml", "new config\n"},
      {"providers/nodes.yaml", "new nodes\n"},
      {"rules.yaml", "new rules\n"},
  };
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;           // structure present from the start
    std::function<void(const TempDir&, size_t)> inject;  // structure appearing during the writes
    Files files;
    std::string injected;  // relative path the injection adds
    bool backup_ok;
    bool restore_ok;
  } cases[] = {
      {"no fault", nullptr, nullptr, files, "", true, true},
      {"regular file where a parent folder should be, from the start",
       [](const TempDir& d) { d.write("cache", "not a folder"); },
       nullptr,
       {{"config.yaml", "new config\n"}, {"cache/state/run.yaml", "new run\n"}},
       "",
       false,
       true},
      {"regular file where a parent folder should be, appearing mid-way",
       nullptr,
       [](const TempDir& d, size_t i) {
         if (i == 1) d.write("cache", "not a folder");
       },
       {{"config.yaml", "new config\n"}, {"cache/state/run.yaml", "new run\n"}},
       "cache",
       true,
       true},
      {"rename onto a non-empty directory", nullptr,
       [](const TempDir& d, size_t i) {
         if (i == 2) d.write("rules.yaml/inside", "keep");
       },
       // The restore cannot remove the directory it finds where an absent file was.
       files, "rules.yaml", true, false},
      {"directory where a file should be, from the start",
       [](const TempDir& d) { d.write("rules.yaml/inside", "keep"); }, nullptr, files, "", false,
       true},
      {"empty directory where a file should be, from the start",
       [](const TempDir& d) { d.mkdir("rules.yaml"); }, nullptr, files, "", false, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("config.yaml", "old config\n", 0644);
    dir.write("providers/nodes.yaml", "old nodes\n", 0644);
    if (c.setup) c.setup(dir);
    auto before = files_of(dir);

    WriterLock change_lock = take_lock(dir.path());
    FileTransaction change(change_lock, "test", RollBack::stop_at_first_failure);
    for (const auto& [rel, content] : c.files) change.write(dir.file(rel), content);
    auto begun = change.begin();
    EXPECT_EQ(begun.ok(), c.backup_ok);
    if (!begun) {
      EXPECT_EQ(begun.error().step, TransactionStep::back_up);
      EXPECT_EQ(files_of(dir), before);
      EXPECT_FALSE(journal_exists(dir));
      continue;
    }
    size_t index = 0;
    auto written = change.apply([&] {
      if (c.inject) c.inject(dir, index);
      ++index;
      return false;
    });

    if (std::string(c.name) == "no fault") {
      ASSERT_TRUE(written.ok());
      change.commit();
      for (const auto& [rel, content] : c.files) {
        EXPECT_EQ(dir.read(rel), content);
        EXPECT_EQ(file_mode(dir.file(rel)), 0600u);
      }
      EXPECT_EQ(files_of(dir).size(), before.size() + 1);  // rules.yaml added
      EXPECT_FALSE(journal_exists(dir));
      continue;
    }

    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().step, TransactionStep::write);
    RollBackReport report = change.roll_back();
    EXPECT_EQ(report.complete(), c.restore_ok);
    if (!c.restore_ok) {
      EXPECT_EQ(report.not_restored, std::vector<std::string>{dir.file(c.injected)});
      // The record stays for a later run to finish.
      EXPECT_TRUE(journal_exists(dir));
    } else {
      EXPECT_FALSE(journal_exists(dir));
    }
    // Whatever was injected stays; everything else is exactly as before, with
    // no temporary files left.
    auto after = files_of(dir);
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

TEST(FileTransaction, RollBackPutsBackContentModeAndAbsence) {
  TempDir dir;
  dir.write("shared.yaml", "old shared", 0644);    // readable by others: a private copy
  dir.write("private.yaml", "old private", 0600);  // a hard link
  dir.write("empty.yaml", "", 0600);
  WriterLock change_lock = take_lock(dir.path());
  FileTransaction change(change_lock, "test", RollBack::stop_at_first_failure);
  for (const char* name : {"shared.yaml", "private.yaml", "empty.yaml", "created.yaml"})
    change.write(dir.file(name), std::string("new ") + name);
  ASSERT_TRUE(change.begin().ok());
  // Backups are never readable by others.
  struct stat journal {};
  ASSERT_EQ(::stat(dir.file(kJournalFolder).c_str(), &journal), 0);
  EXPECT_EQ(journal.st_mode & 0777, 0700u);
  ASSERT_TRUE(change.apply().ok());
  EXPECT_EQ(dir.read("created.yaml"), "new created.yaml");
  ASSERT_TRUE(change.roll_back().complete());
  EXPECT_EQ(dir.read("shared.yaml"), "old shared");
  EXPECT_EQ(file_mode(dir.file("shared.yaml")), 0644u);
  EXPECT_EQ(dir.read("private.yaml"), "old private");
  EXPECT_EQ(dir.read("empty.yaml"), "");
  EXPECT_FALSE(dir.exists("created.yaml"));
  EXPECT_FALSE(journal_exists(dir));
}

// A file the lock does not accept, or a journal folder that is not this
// user's real folder in home: begin() fails at the journal step, and nothing
// is made, in the folder or where the journal leads.
TEST(FileTransaction, BeginRefusesBeforeMakingAnything) {
  const std::string_view only_a[] = {"a.yaml"};
  struct Row {
    const char* name;
    ChangeFiles files;
    std::function<void(const TempDir& dir, const TempDir& outside)> arrange;
  } rows[] = {
      {"a file the lock does not accept", only_a, nullptr},
      {"a journal that links to an outside folder", std::nullopt,
       [](const TempDir& dir, const TempDir& outside) {
         std::filesystem::create_symlink(outside.path(), dir.file(kJournalFolder));
       }},
      {"a journal that is a file", std::nullopt,
       [](const TempDir& dir, const TempDir&) { dir.write(kJournalFolder, "", 0600); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir, outside;
    dir.write("a.yaml", "old a", 0600);
    if (row.arrange) row.arrange(dir, outside);
    const auto before = testing::folder_inodes(dir.path());
    auto lock = WriterLock::take(dir.path(), kTryOnce, row.files);
    ASSERT_TRUE(lock.ok());
    FileTransaction change(*lock, "test", RollBack::stop_at_first_failure);
    change.write(dir.file("a.yaml"), "new a");
    change.write(dir.file("b.yaml"), "new b");
    auto begun = change.begin();
    ASSERT_FALSE(begun.ok());
    EXPECT_EQ(begun.error().step, TransactionStep::journal);
    EXPECT_EQ(testing::folder_inodes(dir.path()), before);
    EXPECT_EQ(dir.read("a.yaml"), "old a");
    EXPECT_TRUE(folder_snapshot(outside.path()).empty());
  }
}

TEST(FileTransaction, RollBackPolicies) {
  // b.yaml cannot be put back: a folder stands where it was absent.
  auto run = [](RollBack policy, const TempDir& dir) {
    dir.write("a.yaml", "old a", 0600);
    dir.write("c.yaml", "old c", 0600);
    WriterLock change_lock = take_lock(dir.path());
    FileTransaction change(change_lock, "test", policy);
    // Staged out of path order on purpose.
    for (const char* name : {"c.yaml", "b.yaml", "a.yaml"}) change.write(dir.file(name), "new");
    EXPECT_TRUE(change.begin().ok());
    EXPECT_TRUE(change.apply().ok());
    ::unlink(dir.file("b.yaml").c_str());
    dir.write("b.yaml/inside", "x");
    return change.roll_back();
  };
  {
    // Path order, and nothing after the first failure.
    TempDir dir;
    RollBackReport report = run(RollBack::stop_at_first_failure, dir);
    EXPECT_EQ(report.not_restored,
              (std::vector<std::string>{dir.file("b.yaml"), dir.file("c.yaml")}));
    EXPECT_EQ(report.kept, std::vector<std::string>{dir.file("c.yaml")});
    EXPECT_EQ(dir.read("a.yaml"), "old a");
    EXPECT_EQ(dir.read("c.yaml"), "new");
  }
  {
    // Every entry tried, in staged order.
    TempDir dir;
    RollBackReport report = run(RollBack::try_every_entry, dir);
    EXPECT_EQ(report.not_restored, std::vector<std::string>{dir.file("b.yaml")});
    EXPECT_TRUE(report.kept.empty());
    EXPECT_EQ(dir.read("a.yaml"), "old a");
    EXPECT_EQ(dir.read("c.yaml"), "old c");
  }
  {
    // What a roll-back left is finished by a later run once the way is clear.
    TempDir dir;
    RollBackReport report = run(RollBack::stop_at_first_failure, dir);
    ASSERT_FALSE(report.complete());
    std::filesystem::remove_all(dir.file("b.yaml"));
    recover_runtime_folder(dir.path());
    EXPECT_EQ(dir.read("c.yaml"), "old c");
    EXPECT_FALSE(dir.exists("b.yaml"));
    EXPECT_FALSE(journal_exists(dir));
  }
}

TEST(FileTransaction, DroppedWithoutCommitRollsBack) {
  TempDir dir;
  dir.write("a.yaml", "old");
  {
    WriterLock change_lock = take_lock(dir.path());
    FileTransaction change(change_lock, "test", RollBack::stop_at_first_failure);
    change.write(dir.file("a.yaml"), "new");
    ASSERT_TRUE(change.begin().ok());
    ASSERT_TRUE(change.apply().ok());
  }
  EXPECT_EQ(dir.read("a.yaml"), "old");
  EXPECT_FALSE(journal_exists(dir));
}

TEST(FileTransaction, InstalledCopiesArePublicAndComeBackExactly) {
  TempDir dir;
  TempDir work;
  dir.write("geoip.dat", "old ip", 0644);
  work.write("geoip.dat", "new ip");
  work.write("geosite.dat", "new site");
  WriterLock change_lock = take_lock(dir.path());
  FileTransaction change(change_lock, "test", RollBack::try_every_entry);
  change.install(dir.file("geoip.dat"), work.file("geoip.dat"));
  change.install(dir.file("geosite.dat"), work.file("geosite.dat"));
  ASSERT_TRUE(change.begin().ok());
  ASSERT_TRUE(change.apply().ok());
  EXPECT_EQ(dir.read("geosite.dat"), "new site");
  EXPECT_EQ(file_mode(dir.file("geosite.dat")), 0644u);
  EXPECT_FALSE(dir.exists(".geosite.dat.incoming"));
  ASSERT_TRUE(change.roll_back().complete());
  EXPECT_EQ(dir.read("geoip.dat"), "old ip");
  EXPECT_EQ(file_mode(dir.file("geoip.dat")), 0644u);
  EXPECT_FALSE(dir.exists("geosite.dat"));
}

// A change killed at a point: the child runs it and ends with _exit there,
// so nothing of it is rolled back or committed.
enum class KillPoint { after_begin, after_first_write, after_last_write, during_roll_back };

void run_killed_change(const TempDir& dir, const Files& files, KillPoint point) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WriterLock change_lock = take_lock(dir.path());
    FileTransaction change(change_lock, "killed", RollBack::stop_at_first_failure);
    for (const auto& [rel, content] : files) change.write(dir.file(rel), content);
    if (!change.begin()) ::_exit(2);
    if (point == KillPoint::after_begin) ::_exit(0);
    size_t written = 0;
    (void)change.apply([&] { return point == KillPoint::after_first_write && written++ == 1; });
    if (point != KillPoint::during_roll_back) ::_exit(0);
    // Puts back only the first file, as a roll-back cut short would.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(kJournalFolder)))
      ::rename((entry.path() / files[0].first).c_str(), dir.file(files[0].first).c_str());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Recovery, EveryKillPointEndsWholeOldOrWholeNew) {
  const Files files = {{".zomra-chain.json", "{\"enabled\":false}"},
                       {"config.yaml", "new config\n"},
                       {"providers/nodes.yaml", "new nodes\n"}};
  struct Case {
    KillPoint point;
    bool whole_new;
  } cases[] = {
      {KillPoint::after_begin, false},
      {KillPoint::after_first_write, false},
      // Every file holds its new content: the record just goes.
      {KillPoint::after_last_write, true},
      {KillPoint::during_roll_back, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.point));
    TempDir dir;
    dir.write(".zomra-chain.json", "{\"enabled\":true}", 0600);
    dir.write("config.yaml", "old config\n", 0644);
    dir.mkdir("providers");
    auto before = folder_snapshot(dir.path());
    run_killed_change(dir, files, c.point);
    ASSERT_TRUE(journal_exists(dir));

    recover_runtime_folder(dir.path());
    EXPECT_FALSE(journal_exists(dir));
    if (c.whole_new) {
      for (const auto& [rel, content] : files) EXPECT_EQ(dir.read(rel), content) << rel;
    } else {
      EXPECT_EQ(folder_snapshot(dir.path()), before);
      EXPECT_EQ(file_mode(dir.file("config.yaml")), 0644u);
    }
    // Trying again works.
    WriterLock again_lock = take_lock(dir.path());
    FileTransaction again(again_lock, "again", RollBack::stop_at_first_failure);
    for (const auto& [rel, content] : files) again.write(dir.file(rel), content);
    ASSERT_TRUE(again.begin().ok());
    ASSERT_TRUE(again.apply().ok());
    again.commit();
    for (const auto& [rel, content] : files) EXPECT_EQ(dir.read(rel), content) << rel;
    EXPECT_FALSE(journal_exists(dir));
  }
}

// A change left behind keeps each old copy under the name of its file, so a
// user can tell them apart; names stay single plain components, unique
// within the change and never the record's own.
TEST(Recovery, BackupsKeepTheNamesOfTheirFiles) {
  const Files files = {{"config.yaml", "new config\n"},
                       {"providers/config.yaml", "new provider\n"},
                       {"record", "new record\n"}};
  TempDir dir;
  for (const auto& [rel, content] : files) dir.write(rel, "old " + rel, 0644);
  auto before = folder_snapshot(dir.path());
  run_killed_change(dir, files, KillPoint::after_last_write);
  // The files hold their new content: put back the old ones by hand first,
  // so recovery has to use the backups.
  for (const auto& [rel, content] : files) dir.write(rel, "half " + rel);
  std::set<std::string> names;
  std::string change;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file(kJournalFolder))) {
    change = entry.path().string();
    for (const auto& file : std::filesystem::directory_iterator(entry.path()))
      names.insert(file.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"record", "config.yaml", "config.yaml.2", "record.2"}));
  EXPECT_EQ(testing::read_file(change + "/config.yaml.2"),
            std::optional<std::string>("old providers/config.yaml"));
  recover_runtime_folder(dir.path());
  EXPECT_EQ(folder_snapshot(dir.path()), before);
}

// A private file with a second name is backed up as a copy: a hard link
// would be that other name's file too, and recovery trusts no such backup.
TEST(Recovery, AFileWithASecondNameComesBackFromACopy) {
  TempDir dir;
  dir.write("a.yaml", "old a", 0600);
  ASSERT_EQ(::link(dir.file("a.yaml").c_str(), dir.file("a-other").c_str()), 0);
  run_killed_change(dir, {{"a.yaml", "new a"}, {"b.yaml", "new b"}}, KillPoint::after_first_write);
  ASSERT_EQ(dir.read("a.yaml"), "new a");
  recover_runtime_folder(dir.path());
  EXPECT_EQ(dir.read("a.yaml"), "old a");
  EXPECT_EQ(file_mode(dir.file("a.yaml")), 0600u);
  EXPECT_EQ(dir.read("a-other"), "old a");
  EXPECT_FALSE(dir.exists("b.yaml"));
  EXPECT_FALSE(journal_exists(dir));
}

TEST(Recovery, ALiveChangeIsLeftAlone) {
  TempDir dir;
  dir.write("a.yaml", "old");
  WriterLock change_lock = take_lock(dir.path());
  FileTransaction change(change_lock, "live", RollBack::stop_at_first_failure);
  change.write(dir.file("a.yaml"), "new");
  ASSERT_TRUE(change.begin().ok());
  ASSERT_TRUE(change.apply().ok());
  // Another run's recovery (its own open of the record) finds the lock held.
  recover_runtime_folder(dir.path());
  EXPECT_EQ(dir.read("a.yaml"), "new");
  EXPECT_TRUE(journal_exists(dir));
  change.commit();
  EXPECT_EQ(dir.read("a.yaml"), "new");
  EXPECT_FALSE(journal_exists(dir));
}

TEST(Recovery, ARecordNamingPathsOutsideTheFolderIsDropped) {
  TempDir outside;
  outside.write("victim", "keep");
  TempDir dir;
  const std::string change = dir.mkdir(std::string(kJournalFolder) + "/change-AAAAAA");
  const std::string escape =
      "../" + std::filesystem::path(outside.path()).filename().string() + "/victim";
  dir.write(std::string(kJournalFolder) + "/change-AAAAAA/record",
            "{\"change\":\"x\",\"files\":[{\"path\":\"" + escape +
                "\",\"backup\":null,\"mode\":null,\"digest\":\"1:0\"}]}");
  recover_runtime_folder(dir.path());
  EXPECT_EQ(outside.read("victim"), "keep");
  EXPECT_FALSE(journal_exists(dir));
  (void)change;
}

// An entry recovery does not trust is set aside by one rename that never
// replaces anything (a plain rename would replace an empty folder): what
// stands under a set-aside name stays, and the entry takes the next free
// name. None of them is read again.
TEST(Recovery, SettingAsideReplacesNothing) {
  TempDir dir;
  const std::string journal = std::string(kJournalFolder) + "/";
  // Names a file outside the lock's list: not trusted.
  const std::string untrusted = R"({"change":"x","files":[{"path":"a.yaml","backup":"a.yaml",)"
                                R"("mode":null,"digest":"x"}]})";
  dir.write("a.yaml", "current a");
  dir.mkdir(journal + "set-aside-change-x");
  dir.write(journal + "set-aside-change-x.2", "kept");
  dir.write(journal + "change-x/a.yaml", "old a", 0600);
  dir.write(journal + "change-x/record", untrusted);
  const std::string_view only[] = {"b.yaml"};
  for (int run = 0; run < 2; ++run) {
    auto lock = WriterLock::take(dir.path(), kTryOnce, std::span<const std::string_view>(only));
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(recover_changes(*lock), std::nullopt);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file(journal + "set-aside-change-x")));
  EXPECT_EQ(dir.read(journal + "set-aside-change-x.2"), std::optional<std::string>("kept"));
  EXPECT_EQ(dir.read(journal + "set-aside-change-x.3/record"),
            std::optional<std::string>(untrusted));
  EXPECT_EQ(dir.read(journal + "set-aside-change-x.3/a.yaml"), std::optional<std::string>("old a"));
  EXPECT_FALSE(dir.exists(journal + "change-x"));
  EXPECT_EQ(dir.read("a.yaml"), std::optional<std::string>("current a"));
}

TEST(Recovery, RemovesOnlyWhatDeadRunsLeft) {
  testing::IsolatedEnv env;  // TMPDIR of its own
  TempDir dir;
  // Left by runs that are gone: no lock is held on them.
  const std::vector<std::string> dead = {
      dir.write(".sub-write-abc123", "half a file"),
      dir.write("providers/.sub-write-def456", "half a file"),
      dir.write(".node-validate-Ab12Cd/validate.yaml", "x"),
      dir.write(".chain-validate-Ab12Cd/config.yaml", "secret: s3cret"),
      dir.write(".sub-stage-Ab12Cd/response", "x"),
      dir.write(".geodata-update-Ab12Cd/geoip.dat", "x"),
      dir.write(".geoip.dat.incoming", "x"),
      dir.write(".zomra-validate-0000.yaml", "secret: s3cret"),
      testing::write_file(env.tmp() + "/zomra-latency-Ab12Cd/config.yaml", "x"),
      testing::write_file(env.tmp() + "/qorvane-geo-check-Ab12Cd/x", "x"),
  };
  // Held by a live run (this one), or not ours at all.
  auto live_folder = make_temp_folder(".node-validate-", dir.path());
  ASSERT_TRUE(live_folder.ok());
  testing::write_file(live_folder->join("validate.yaml"), "x");
  auto live_file = make_temp_file(dir.file(".zomra-validate-1111.yaml"), "secret: s3cret");
  ASSERT_TRUE(live_file.ok());
  auto live_session = make_temp_folder("zomra-latency-");
  ASSERT_TRUE(live_session.ok());
  testing::write_file(live_session->join("config.yaml"), "x");
  const std::vector<std::string> kept = {
      // Empty and lockless: perhaps a writer that has not locked it yet.
      dir.write(".sub-write-young00", ""),
      dir.mkdir(".sub-stage-young0"),
      dir.write("config.yaml", "mine"),
      dir.write(".run-config.yaml.sub-write-x", "not a temporary name"),
      dir.write(".geodata-update.lock", ""),
      // Of another kind than a temporary of that name.
      dir.write(".geosite.dat.incoming/keep", "x"),
      dir.write(".node-validate-File00", "a file, not a folder"),
  };

  recover_runtime_folder(dir.path());
  for (const std::string& path : dead) EXPECT_FALSE(testing::path_exists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(testing::path_exists(path)) << path;
  EXPECT_TRUE(testing::path_exists(live_folder->join("validate.yaml")));
  EXPECT_TRUE(testing::path_exists(live_file->path()));
  EXPECT_TRUE(testing::path_exists(live_session->join("config.yaml")));
}

}  // namespace
}  // namespace qorvane::runtime
