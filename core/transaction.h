// File transactions: atomic writes, backups for roll-back, random names and
// private temporary folders.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "text.h"

namespace qorvane {

extern const TextPair kWriteConfigFailed;    // write_file_atomic, and an unreadable file in a backup
extern const TextPair kRestoreConfigFailed;  // restore_backups could not remove a file
extern const TextPair kTempFolderFailed;     // make_temp_folder

// Orders paths component by component, each component by its bytes, so
// "a/b" sorts before "a-b"; repeated separators and inner "." are ignored.
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Old content of each file a transaction writes; none = the file was absent.
using BackupMap = std::map<std::string, std::optional<std::string>, PathLess>;

// Temporary sibling, full write, sync, rename; the file ends with mode 0600.
Status write_file_atomic(const std::string& path, std::string_view content);

// Writes back each entry in path order and removes files that were absent.
// Stops at the first failure.
Status restore_backups(const BackupMap& map);

// Reads a whole file. Absent (none) only when it does not exist; any other
// failure is an error carrying its errno.
Result<std::optional<std::string>, int> read_file_for_backup(const std::string& path);

// The backup step of every transaction, run before its first write: a path
// that exists but cannot be read fails the transaction with kWriteConfigFailed
// instead of being recorded as absent (and deleted on roll-back).
Result<BackupMap> back_up_files(const std::vector<std::string>& paths);

// 2n lowercase hexadecimal digits from the system's strong random source.
std::string random_hex(size_t n);

// A private folder removed with everything in it when its owner is done.
class TempFolder {
 public:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&& other) noexcept;
  ~TempFolder();

  const std::string& path() const { return path_; }
  std::string join(std::string_view name) const;

 private:
  std::string path_;
};

// A new folder named prefix + 6 letters or digits inside base (relative to the
// working folder), or inside the system temporary folder when base is none.
Result<TempFolder> make_temp_folder(const std::string& prefix, const std::optional<std::string>& base = std::nullopt);

}  // namespace qorvane
