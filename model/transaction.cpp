/*
 * Carries out the file transactions declared in the header. PathLess orders every map by splitting
 * each path into typed components. back_up_files reads each target before anything is written, so
 * that restore_backups can later write the old contents back or delete files that were absent.
 * write_plan and restore_backups both go through write_config_file, so each file is replaced
 * atomically and a failed write gives the same user message. Both stop at the first failure and
 * leave later files as they are.
 */
#include "model/transaction.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file_io.h"

namespace qorvane {

const TextPair kWriteConfigFailed{"无法写入配置文件。", "Could not write the config file."};
const TextPair kRestoreConfigFailed{"恢复配置文件失败。", "Could not restore config files."};

namespace {

// The enumerator order is the sort order of kinds: a root component sorts before ".", then "..",
// then any named component.
enum class PartKind { root, current, parent, normal };

struct PathPart {
  PartKind kind;
  std::string_view text;
  bool operator<(const PathPart& o) const {
    if (kind != o.kind) return kind < o.kind;
    return text < o.text;  // char_traits<char> compares bytes as unsigned
  }
};

// Pieces are split at "/" and empty ones are dropped, so "a//b" equals "a/b". A "." is kept only
// as the first piece of a relative path, so "./a" and "a" stay different while "a/./b" equals
// "a/b". A ".." is kept as a component and never folded into its parent.
std::vector<PathPart> path_parts(std::string_view path) {
  std::vector<PathPart> parts;
  bool absolute = !path.empty() && path[0] == '/';
  if (absolute) parts.push_back({PartKind::root, {}});
  size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    if (piece == ".") {
      if (first && !absolute) parts.push_back({PartKind::current, piece});
    } else if (piece == "..") {
      parts.push_back({PartKind::parent, piece});
    } else {
      parts.push_back({PartKind::normal, piece});
    }
    first = false;
  }
  return parts;
}

}  // namespace

bool PathLess::operator()(const std::string& a, const std::string& b) const {
  auto pa = path_parts(a), pb = path_parts(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

Status write_config_file(const std::string& path, std::string_view content) {
  if (!write_file_atomic(path, content)) return fail(kWriteConfigFailed);
  return {};
}

Status write_plan(const FilePlan& plan) {
  for (const auto& [path, content] : plan) {
    Status written = write_config_file(path, content);
    if (!written) return written;
  }
  return {};
}

Status restore_backups(const BackupMap& map) {
  for (const auto& [path, content] : map) {
    if (content) {
      Status written = write_config_file(path, *content);
      if (!written) return written;
      continue;
    }
    struct stat st;
    // A failed stat, whatever its errno, counts as nothing to remove, so an absent file stays
    // absent.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (std::remove(path.c_str()) != 0) return fail(kRestoreConfigFailed);
  }
  return {};
}

Result<std::optional<std::string>, int> read_file_for_backup(const std::string& path) {
  auto read = read_file_bytes(path);
  if (read) return std::optional<std::string>(std::move(read).value());
  // ENOENT is the only error read as absent; EACCES, for example, falls through to the error.
  if (read.error() == ENOENT) return std::optional<std::string>();
  return fail(read.error());
}

Result<BackupMap> back_up_files(const std::vector<std::string>& paths) {
  BackupMap map;
  for (const auto& path : paths) {
    auto read = read_file_for_backup(path);
    // The errno is dropped, so every read failure gives the same message.
    if (!read) return fail(kWriteConfigFailed);
    // A path listed twice, or two spellings that PathLess treats as equal (such as "a//b" and
    // "a/b"), keep a single entry.
    map[path] = std::move(*read);
  }
  return map;
}

Result<BackupMap> back_up_plan(const FilePlan& plan) {
  std::vector<std::string> paths;
  paths.reserve(plan.size());
  for (const auto& entry : plan) paths.push_back(entry.first);
  return back_up_files(paths);
}

}  // namespace qorvane
