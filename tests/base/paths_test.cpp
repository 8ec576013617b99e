/*
 * Tests the pure path-string helpers, then the filesystem predicates against files, folders and
 * symlinks created in a temporary directory.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace qorvane {
namespace {

TEST(Paths, JoinParentAndLastComponent) {
  struct Case {
    std::string folder, name, joined;
  };
  // A slash is added only when the folder is non-empty and lacks one; an empty name leaves a
  // trailing slash.
  const Case joins[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", "b", "b"}, {"/", "b", "/b"},
      {"a", "b/c", "a/b/c"}, {"/a", "", "/a/"},
  };
  for (const Case& c : joins) EXPECT_EQ(join_path(c.folder, c.name), c.joined) << c.folder;

  struct Split {
    std::string path, parent, last;
  };
  // A bare name or empty path has parent "."; root is its own parent; a trailing slash makes the
  // last component empty.
  const Split splits[] = {
      {"/a/b/c", "/a/b", "c"}, {"/a", "/", "a"},   {"a", ".", "a"},      {"a/b", "a", "b"},
      {"/a/b/", "/a/b", ""},   {"/", "/", ""},     {"", ".", ""},
  };
  for (const Split& c : splits) {
    EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
    EXPECT_EQ(last_component(c.path), c.last) << c.path;
  }
}

// What stands at a path, asked five ways; links are followed except by path_exists.
TEST(Paths, WhatStandsAtAPath) {
  testing::TempDir dir;
  dir.write("file", "x");
  dir.write("tool", "#!/bin/sh\n", 0755);
  dir.mkdir("folder");
  // symlink takes the target first and the link path second; "gone" is never created, so
  // "dangling" points nowhere.
  ASSERT_EQ(::symlink(dir.file("tool").c_str(), dir.file("link-to-tool").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("folder").c_str(), dir.file("link-to-folder").c_str()), 0);
  struct Case {
    const char* name;
    bool exists, target, regular, folder, executable;
  };
  // The dangling link exists as a path but has no target. "file/below" sits under a regular file,
  // so it is false for every check.
  const Case cases[] = {
      {"file", true, true, true, false, false},
      {"tool", true, true, true, false, true},
      {"folder", true, true, false, true, false},
      {"link-to-tool", true, true, true, false, true},
      {"link-to-folder", true, true, false, true, false},
      {"dangling", true, false, false, false, false},
      {"missing", false, false, false, false, false},
      {"file/below", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    EXPECT_EQ(path_exists(path), c.exists) << c.name;
    EXPECT_EQ(target_exists(path), c.target) << c.name;
    EXPECT_EQ(is_regular_file(path), c.regular) << c.name;
    EXPECT_EQ(is_folder(path), c.folder) << c.name;
    EXPECT_EQ(is_executable_file(path), c.executable) << c.name;
  }
  // An empty path counts as neither a folder nor an executable file.
  EXPECT_FALSE(is_folder(""));
  EXPECT_FALSE(is_executable_file(""));
}

}  // namespace
}  // namespace qorvane
