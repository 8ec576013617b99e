// Temporary folders, small file helpers and scoped environment changes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorvane::testing {

// One environment change: a value sets the variable, std::nullopt unsets it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;
using EnvChanges = std::vector<EnvChange>;

// Writes `content` to `path` (truncating), creating missing parent folders; throws std::runtime_error on failure.
std::string write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
// Whole content of `path`, or std::nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// True when `path` exists (any kind of file; a dangling symlink counts).
bool path_exists(const std::string& path);
// Permission bits of `path` (following links), 0 when it cannot be read.
mode_t file_mode(const std::string& path);
// Calls visit(entry, relative path) for every entry below `root`, links not
// followed; visit gives false to keep out of a folder. Entries that vanish
// while the walk runs (a program still cleaning up) are skipped.
using FolderVisit =
    std::function<bool(const std::filesystem::directory_entry&, const std::string&)>;
void walk_folder(const std::string& root, const FolderVisit& visit);
// Every entry below `root`: relative path -> "dir" or "file:" and the file's content.
std::map<std::string, std::string> folder_snapshot(const std::string& root);
// Every entry below `root`: relative path -> inode (a file replaced by a rename gets a new one).
std::map<std::string, ino_t> folder_inodes(const std::string& root);

// Sets the process umask and puts the old one back on destruction.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// A fresh folder under $TMPDIR (or /tmp when TMPDIR is unset or unusable), removed recursively on destruction.
class TempDir {
 public:
  // Creates "<tmp>/<prefix>-XXXXXX"; throws std::runtime_error on failure.
  explicit TempDir(std::string_view prefix = "qorvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path of the folder.
  const std::string& path() const { return path_; }
  // path() joined with a relative path (no check that it exists).
  std::string file(std::string_view relative) const;
  // Creates the sub-folder(s) `relative` and returns the full path.
  std::string mkdir(std::string_view relative) const;
  // Writes a file below the folder (parents created) and returns its full path.
  std::string write(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
  // Reads a file below the folder, std::nullopt when it cannot be read.
  std::optional<std::string> read(std::string_view relative) const;
  // True when `relative` exists below the folder.
  bool exists(std::string_view relative) const;

 private:
  std::string path_;
};

// Applies environment changes and restores every touched variable (value or absence) on destruction.
// setenv is not thread-safe: change the environment before starting threads that read it.
class EnvOverride {
 public:
  EnvOverride() = default;
  // Applies the changes in order, e.g. EnvOverride env({{"HOME", dir}, {"MIHOMO_API", std::nullopt}}).
  EnvOverride(std::initializer_list<EnvChange> changes);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

  // Sets `name` to `value` for the lifetime of this object.
  void set(const std::string& name, const std::string& value);
  // Unsets `name` for the lifetime of this object.
  void unset(const std::string& name);
  // Applies more changes in order.
  void apply(const EnvChanges& changes);

 private:
  void remember(const std::string& name);
  std::vector<EnvChange> saved_;
};

// A temp folder standing in for the user: HOME=<root>/home, TMPDIR=<root>/tmp,
// MIHOMO_HOME=<root>/home/.config/mihomo (all created), MIHOMO_API and QORVANE_LANG unset; all restored on destruction.
class IsolatedEnv {
 public:
  IsolatedEnv();
  // The temp folder holding everything.
  const TempDir& root() const { return root_; }
  // The HOME folder.
  std::string home() const { return root_.file("home"); }
  // The runtime folder (MIHOMO_HOME).
  std::string runtime() const { return root_.file("home/.config/mihomo"); }
  // The TMPDIR folder.
  std::string tmp() const { return root_.file("tmp"); }
  // Further overrides, restored with the rest.
  EnvOverride& env() { return env_; }

 private:
  TempDir root_;
  EnvOverride env_;
};

}  // namespace qorvane::testing
