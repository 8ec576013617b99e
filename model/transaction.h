// File transactions: backups taken before the first write, the files
// written atomically, and roll-back to the backups on a failure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"

namespace qorvane {

extern const TextPair kWriteConfigFailed;  // write_config_file, and an unreadable file in a backup
extern const TextPair kRestoreConfigFailed;  // restore_backups could not remove a file

// Orders paths component by component, each component by its bytes, so
// "a/b" sorts before "a-b"; repeated separators and inner "." are ignored.
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Old content of each file a transaction writes; none = the file was absent.
using BackupMap = std::map<std::string, std::optional<std::string>, PathLess>;

// New contents of the files a transaction writes, in the order it writes them.
using FilePlan = std::map<std::string, std::string, PathLess>;

// write_file_atomic with the user's message for any failure.
Status write_config_file(const std::string& path, std::string_view content);

// Writes each entry in path order with write_config_file; stops at the first failure.
Status write_plan(const FilePlan& plan);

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
// back_up_files of every path a plan writes.
Result<BackupMap> back_up_plan(const FilePlan& plan);

}  // namespace qorvane
