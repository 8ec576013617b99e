/*
 * Tests the base file helpers: lossy text reading, file stamps, atomic writing and copying, byte
 * comparison, readers limited to regular files under a size ceiling, random hex names, and
 * temporary folders. The atomic writers are judged by what they leave: folder_snapshot counts
 * entries so any leftover temporary shows up, and file_mode checks the final permission bits.
 * Failures come back as FileError holding the errno and the path at fault.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace qorvane {

// Lets gtest print a FileError as its errno and path in failure messages.
void PrintTo(const FileError& e, std::ostream* out) {
  *out << "errno " << e.error << " on " << e.path;
}

namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::folder_snapshot;
using testing::UmaskScope;

// Byte 0xFF becomes U+FFFD; a missing file and a folder give no value.
TEST(ReadTextLossy, ReplacesInvalidUtf8AndMissesUnreadable) {
  testing::TempDir dir;
  dir.write("bad.txt", std::string("a\xff"
                                   "b",
                                   3));
  EXPECT_EQ(read_text_lossy(dir.file("bad.txt")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(read_text_lossy(dir.file("missing")).has_value());
  dir.mkdir("folder");
  EXPECT_FALSE(read_text_lossy(dir.file("folder")).has_value());
}

// The stamp follows the link to the file's inode. mtime_ns is seconds times 1e9 plus nanoseconds
// in 128 bits. A missing file gives ok false with every field zero.
TEST(FileStamp, FollowsLinksAndIsEmptyWithoutMetadata) {
  testing::TempDir dir;
  std::string file = dir.write("f", "12345");
  fs::create_symlink(file, dir.file("link"));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  FileStamp stamp = file_stamp(dir.file("link"));
  EXPECT_TRUE(stamp.ok);
  EXPECT_EQ(stamp.inode, st.st_ino);
  EXPECT_EQ(stamp.size, 5u);
  EXPECT_TRUE(stamp.mtime_ns == static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                                    static_cast<unsigned __int128>(st.st_mtim.tv_nsec));
  FileStamp missing = file_stamp(dir.file("missing"));
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.inode == 0 && missing.mtime_ns == 0 && missing.size == 0);
}

TEST(WriteFileAtomic, CreatesMissingFoldersAndAPrivateFile) {
  // Under umask 077 the created folders come out 0700 and the file 0600.
  UmaskScope mask(077);
  testing::TempDir dir;
  std::string path = dir.file("a/b/c/config.yaml");
  ASSERT_TRUE(write_file_atomic(path, "mode: rule\n").ok());
  EXPECT_EQ(dir.read("a/b/c/config.yaml"), "mode: rule\n");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(dir.file("a")), 0700u);
  EXPECT_EQ(file_mode(dir.file("a/b/c")), 0700u);
  EXPECT_EQ(folder_snapshot(dir.path()).size(),
            4u);  // three folders and the file, no temporary file
}

// The old file was 0644 and longer. Both a replacement and an empty write leave exactly the new
// bytes, mode 0600, and a single entry.
TEST(WriteFileAtomic, ReplacesContentAndModeInOneStep) {
  testing::TempDir dir;
  std::string path = dir.write("nodes.yaml", "old content that is longer\n", 0644);
  ASSERT_TRUE(write_file_atomic(path, "new\n").ok());
  EXPECT_EQ(dir.read("nodes.yaml"), "new\n");
  EXPECT_EQ(file_mode(path), 0600u);

  ASSERT_TRUE(write_file_atomic(path, "").ok());
  EXPECT_EQ(dir.read("nodes.yaml"), "");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(folder_snapshot(dir.path()).size(), 1u);
}

TEST(WriteFileAtomic, RelativePathWithoutFolderUsesTheWorkingFolder) {
  testing::TempDir dir;
  std::string old = fs::current_path().string();
  // The folder is restored before the result is asserted, so a failed write cannot leave the
  // process in the temporary folder.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto written = write_file_atomic("plain.txt", "x");
  ASSERT_EQ(::chdir(old.c_str()), 0);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(dir.read("plain.txt"), "x");
}

TEST(WriteFileAtomic, FailuresLeaveTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> setup;
    std::string target;
    int error;  // errno the failure carries
  } cases[] = {
      {"regular file where a folder should be",
       [](const testing::TempDir& d) { d.write("providers", "file"); }, "providers/nodes.yaml",
       ENOTDIR},
      {"non-empty directory at the target",
       [](const testing::TempDir& d) { d.write("config.yaml/keep", "k"); }, "config.yaml", EISDIR},
      {"empty directory at the target", [](const testing::TempDir& d) { d.mkdir("config.yaml"); },
       "config.yaml", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    c.setup(dir);
    auto before = folder_snapshot(dir.path());
    auto written = write_file_atomic(dir.file(c.target), "new");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), (FileError{c.error, dir.file(c.target)}));
    EXPECT_EQ(folder_snapshot(dir.path()), before);
  }
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeVersion) {
  testing::TempDir dir;
  std::string path = dir.file("shared.yaml");
  std::vector<std::thread> writers;
  // Six threads each write 20000 copies of their own letter ten times. The survivor must be one
  // writer's whole content, a single repeated letter, with no temporaries left.
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([t, &path] {
      std::string content(20000, static_cast<char>('a' + t));
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(write_file_atomic(path, content).ok());
    });
  }
  for (auto& w : writers) w.join();
  auto content = dir.read("shared.yaml");
  ASSERT_TRUE(content.has_value());
  ASSERT_EQ(content->size(), 20000u);
  EXPECT_EQ(content->find_first_not_of(content->front()), std::string::npos);
  EXPECT_EQ(folder_snapshot(dir.path()).size(), 1u);
}

TEST(CopyFileAtomic, ReplacesTheFileAndLeavesAnOpenReaderItsOldBytes) {
  testing::TempDir dir;
  // Larger than one read, not a multiple of it.
  std::string big(300'001, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  std::string from = dir.write("bundled/mihomo", big, 0755);
  std::string path = dir.write("home/mihomo", "running core\n", 0755);
  // The reader opened before the copy still reads the 13 old bytes, so the copy replaced the entry
  // instead of writing into the open file. The result is 0600 although the source is 0755.
  FILE* running = std::fopen(path.c_str(), "r");
  ASSERT_NE(running, nullptr);

  ASSERT_TRUE(copy_file_atomic(from, path).ok());
  EXPECT_EQ(dir.read("home/mihomo"), big);
  EXPECT_EQ(file_mode(path), 0600u);
  char old[32] = {};
  EXPECT_EQ(std::fread(old, 1, sizeof old - 1, running), 13u);
  EXPECT_STREQ(old, "running core\n");
  std::fclose(running);
  EXPECT_EQ(folder_snapshot(dir.file("home")).size(), 1u);

  // Missing folders on the way to the target are created.
  ASSERT_TRUE(copy_file_atomic(from, dir.file("new/folder/mihomo")).ok());
  EXPECT_EQ(dir.read("new/folder/mihomo"), big);
}

TEST(CopyFileAtomic, FailuresNameTheirFileAndLeaveTheTarget) {
  testing::TempDir dir;
  std::string path = dir.write("home/config.yaml", "kept\n");
  auto missing = copy_file_atomic(dir.file("nowhere"), path);
  ASSERT_FALSE(missing.ok());
  // A missing source is named in the error, and a folder at the target is named with EISDIR. The
  // home folder still holds config.yaml, folder and folder/keep, three entries.
  EXPECT_EQ(missing.error(), (FileError{ENOENT, dir.file("nowhere")}));

  std::string from = dir.write("template.yaml", "new\n");
  dir.write("home/folder/keep", "k");
  auto onFolder = copy_file_atomic(from, dir.file("home/folder"));
  ASSERT_FALSE(onFolder.ok());
  EXPECT_EQ(onFolder.error(), (FileError{EISDIR, dir.file("home/folder")}));
  EXPECT_EQ(dir.read("home/config.yaml"), "kept\n");
  EXPECT_EQ(folder_snapshot(dir.file("home")).size(), 3u) << "no temporary file left";
}

// Rule data goes in through a named sibling, which a killed run may have
// left (stale bytes, no lock), and ends readable by the core's other users.
TEST(CopyFileAtomic, ThroughANamedSiblingWithItsMode) {
  testing::TempDir dir;
  std::string from = dir.write("work/geoip.dat", "new ip");
  std::string path = dir.write("home/geoip.dat", "old ip", 0600);
  dir.write("home/.geoip.dat.incoming", "half of a killed copy");
  // The route names the sibling and its final mode: a stale sibling is overwritten, the result is
  // 0644 where the target was 0600, and the sibling is gone afterwards.
  ASSERT_TRUE(copy_file_atomic(from, path, CopyRoute{".geoip.dat.incoming", 0644}).ok());
  EXPECT_EQ(dir.read("home/geoip.dat"), "new ip");
  EXPECT_EQ(file_mode(path), 0644u);
  EXPECT_FALSE(dir.exists("home/.geoip.dat.incoming"));

  // A source that is no regular file fails before the sibling is made.
  auto fromFolder =
      copy_file_atomic(dir.file("work"), path, CopyRoute{".geoip.dat.incoming", 0644});
  ASSERT_FALSE(fromFolder.ok());
  EXPECT_EQ(fromFolder.error(), (FileError{EISDIR, dir.file("work")}));
  EXPECT_EQ(dir.read("home/geoip.dat"), "new ip");
  EXPECT_EQ(folder_snapshot(dir.file("home")).size(), 1u);
}

// 200000 bytes with one change at 150000, and lengths differing by one byte either way, must all
// compare unequal. An error names whichever side could not be read.
TEST(SameFileBytes, ComparesInPiecesAndNamesTheUnreadableFile) {
  testing::TempDir dir;
  std::string big(200'000, 'q');
  std::string changedLate = big;
  changedLate[150'000] = 'r';
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},          {"abc", "abc", true},    {big, big, true}, {big, changedLate, false},
      {big, big + "x", false}, {big + "x", big, false}, {"", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a.size()) + " vs " + std::to_string(c.b.size()));
    auto same = same_file_bytes(dir.write("a", c.a), dir.write("b", c.b));
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, c.same);
  }
  auto missingA = same_file_bytes(dir.file("none"), dir.file("b"));
  ASSERT_FALSE(missingA.ok());
  EXPECT_EQ(missingA.error().path, dir.file("none"));
  auto missingB = same_file_bytes(dir.file("a"), dir.file("none"));
  ASSERT_FALSE(missingB.ok());
  EXPECT_EQ(missingB.error().path, dir.file("none"));
  auto folder = same_file_bytes(dir.file("a"), dir.mkdir("folder"));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), (FileError{EISDIR, dir.file("folder")}));
}

// The readers that take a file in pieces read only a regular file within
// their ceiling, without blocking; anything else fails at once, naming it.
TEST(RegularFileReaders, RefuseWhatIsNotARegularFileWithinTheCeiling) {
  testing::TempDir dir;
  constexpr uint64_t kLimit = 1000;
  const std::string good = dir.write("good", std::string(kLimit, 'g'));
  fs::create_symlink("/dev/zero", dir.file("device"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  dir.mkdir("folder");
  dir.write("large", std::string(kLimit + 1, 'g'));
  // /dev/zero reached through a link and a fifo give EINVAL, a folder gives EISDIR, and one byte
  // over the ceiling gives EFBIG. Each reader fails naming the bad file, from either side of a
  // comparison, and copy_file makes no copy.
  const struct {
    const char* name;
    int error;
  } cases[] = {{"device", EINVAL}, {"fifo", EINVAL}, {"folder", EISDIR}, {"large", EFBIG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hostile = dir.file(c.name);
    const std::string copy = dir.file(std::string(c.name) + ".copy");
    auto copied = copy_file(hostile, copy, kLimit);
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), (FileError{c.error, hostile}));
    EXPECT_FALSE(testing::path_exists(copy));
    for (const auto& [a, b] : {std::pair{good, hostile}, std::pair{hostile, good}}) {
      auto same = same_file_bytes(a, b, kLimit);
      ASSERT_FALSE(same.ok());
      EXPECT_EQ(same.error(), (FileError{c.error, hostile}));
    }
    int error = 0;
    EXPECT_EQ(open_regular_file(hostile, kLimit, error), -1);
    EXPECT_EQ(error, c.error);
  }
  // At the ceiling itself a file is read whole.
  ASSERT_TRUE(copy_file(good, dir.file("good.copy"), kLimit).ok());
  EXPECT_EQ(dir.read("good.copy"), std::string(kLimit, 'g'));
  auto same = same_file_bytes(good, dir.file("good.copy"), kLimit);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
}

// random_hex(n) gives 2n lowercase hex characters and "" for zero. The four 20-byte draws must all
// differ.
TEST(RandomHex, LengthAndAlphabet) {
  EXPECT_EQ(random_hex(0), "");
  std::set<std::string> seen;
  for (size_t n : {1u, 6u, 20u, 32u}) {
    std::string hex = random_hex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(random_hex(20));
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(TempFolder, NamedPrivateAndRemovedWithItsContents) {
  UmaskScope mask(077);
  testing::TempDir home;
  std::string path;
  {
    // The name is the prefix plus six letters or digits, made in the given base with mode 0700.
    // After a move the new owner holds the contents, and the folder is gone once the block ends.
    auto folder = make_temp_folder(".node-validate-", home.path());
    ASSERT_TRUE(folder.ok());
    path = folder->path();
    std::string name = fs::path(path).filename().string();
    ASSERT_EQ(name.size(), std::string(".node-validate-").size() + 6);
    EXPECT_EQ(name.rfind(".node-validate-", 0), 0u);
    EXPECT_EQ(name.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 15),
              std::string::npos);
    EXPECT_EQ(fs::path(path).parent_path().string(), home.path());
    EXPECT_EQ(file_mode(path), 0700u);
    testing::write_file(folder->join("sub/validate.yaml"), "x");
    TempFolder moved = std::move(*folder);
    EXPECT_TRUE(fs::exists(moved.join("sub/validate.yaml")));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempFolder, ReleasedFolderStays) {
  testing::TempDir home;
  std::string path;
  {
    auto folder = make_temp_folder(".geodata-update-", home.path());
    ASSERT_TRUE(folder.ok());
    testing::write_file(folder->join("backup/geoip.dat"), "old");
    // release hands back the path and empties the owner, so the folder survives the block.
    path = folder->release();
    EXPECT_TRUE(folder->path().empty());
  }
  EXPECT_EQ(testing::read_file(path + "/backup/geoip.dat"), "old");
}

// Through an open folder's descriptor: what is made lands in that folder
// even when its path names another by now (a link put in its place).
TEST(TempFolder, MadeAndWrittenInsideAnOpenFolder) {
  UmaskScope mask(077);
  testing::TempDir root;
  testing::TempDir outside;
  const std::string folder = root.mkdir("journal");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // After the rename and the link, the path names the outside folder while fd still refers to the
  // real one.
  ASSERT_EQ(::rename(folder.c_str(), root.file("journal.real").c_str()), 0);
  fs::create_symlink(outside.path(), folder);

  // The reported path is built from the old path string, but the folder lands in journal.real, and
  // outside stays empty.
  auto made = make_temp_folder_at(fd, folder, "change-");
  ASSERT_TRUE(made.ok());
  const std::string name = fs::path(made->path()).filename().string();
  EXPECT_EQ(made->path(), folder + "/" + name);
  EXPECT_EQ(name.size(), std::string("change-").size() + 6);
  EXPECT_EQ(file_mode(root.file("journal.real/" + name)), 0700u);
  // Locked while it is owned: a sweep leaves it.
  EXPECT_FALSE(remove_if_abandoned(root.file("journal.real/" + name), TemporaryKind::folder,
                                   std::chrono::seconds(0)));

  ASSERT_TRUE(write_file_atomic_at(made->fd(), "record", "whole").ok());
  const std::string source = root.write("source", "copied", 0644);
  ASSERT_TRUE(copy_file_at(source, made->fd(), "copy").ok());
  EXPECT_FALSE(copy_file_at(source, made->fd(), "copy").ok());  // never over a file
  EXPECT_EQ(root.read("journal.real/" + name + "/record"), "whole");
  EXPECT_EQ(file_mode(root.file("journal.real/" + name + "/record")), 0600u);
  EXPECT_EQ(root.read("journal.real/" + name + "/copy"), "copied");
  EXPECT_EQ(file_mode(root.file("journal.real/" + name + "/copy")), 0600u);
  EXPECT_EQ(folder_snapshot(root.file("journal.real/" + name)).size(), 2u);  // no temporary left
  EXPECT_EQ(folder_snapshot(outside.path()).size(), 0u);
  // Released so the owner's end of scope does not remove the folder.
  made->release();
  ::close(fd);
}

// Without a base, TMPDIR decides the parent. A relative base resolves against the working folder.
// A missing base or a file as base fails with the localized kTempFolderFailed text.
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
    EXPECT_EQ(folder.error(), pick_text(kTempFolderFailed));
  }
  // Unset or empty, TMPDIR is /tmp; an empty one never means the working folder.
  for (const std::optional<std::string>& tmpdir : {std::optional<std::string>(), {""}}) {
    if (tmpdir)
      env.set("TMPDIR", *tmpdir);
    else
      env.unset("TMPDIR");
    auto in_tmp = make_temp_folder("qorvane-default-");
    ASSERT_TRUE(in_tmp.ok());
    EXPECT_EQ(fs::path(in_tmp->path()).parent_path().string(), "/tmp");
  }
}

}  // namespace
}  // namespace qorvane
