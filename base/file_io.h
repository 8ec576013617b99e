// Files: whole-file reads with the cause of a failure kept, writing all of a
// text to a descriptor, the one atomic file writer, random names and private
// temporary folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/result.h"
#include "base/text.h"

namespace qorvane {

// A failed file operation: what went wrong and on which file.
struct FileError {
  int error = 0;     // errno of the step that failed
  std::string path;  // the file the caller named

  bool operator==(const FileError&) const = default;
};

// The system's description of an errno value (thread-safe).
std::string system_error_text(int error);

// The file's path, ": " and the system's description of the error.
std::string describe(const FileError& error);

// The file's bytes, at most max_bytes of them; the errno of a failed open or read.
Result<std::string, int> read_file_bytes(const std::string& path,
                                         size_t max_bytes = std::numeric_limits<size_t>::max());

// Files that anyone can replace (the runtime folder's) are read only as
// regular files and only up to a ceiling: opened without blocking (a FIFO
// never holds a read), then EINVAL for anything but a regular file and EFBIG
// for more than limit bytes.
inline constexpr size_t kTextReadLimit = 64u << 20;
Result<std::string, int> read_regular_file(const std::string& path, size_t limit);

// The opening of read_regular_file, for readers that take a file in pieces:
// the descriptor of a regular file of at most limit bytes, opened without
// blocking; or -1 with error EISDIR, EINVAL (any other kind) or EFBIG. The
// reader still stops one byte past limit: a file can grow while it is read.
int open_regular_file(const std::string& path, uint64_t limit, int& error);

// read_regular_file with invalid UTF-8 replaced by U+FFFD; none when it cannot be read.
std::optional<std::string> read_text_lossy(const std::string& path, size_t limit = kTextReadLimit);

// read_regular_file when the bytes are UTF-8; none otherwise.
std::optional<std::string> read_utf8_file(const std::string& path, size_t limit = kTextReadLimit);

// Appends what fd holds to content until its end or until content has
// max_bytes; 0, or the errno of a failed read.
int read_up_to(int fd, size_t max_bytes, std::string& content);

// Reads up to size bytes, going on after short reads; the count read (less
// only at the end), or -1 with errno.
ssize_t read_full(int fd, char* buffer, size_t size);

// Writes every byte, going on after partial writes and interruptions; a write
// that writes nothing or fails otherwise is a failure.
bool write_all(int fd, std::string_view bytes);

// Missing folders first, then a temporary sibling, full write, sync and
// rename; the file ends with mode 0600. On failure the target is untouched
// and the temporary sibling is gone. The sibling is locked while it exists,
// so a later run can tell it from one a killed writer left (see
// remove_if_abandoned).
Result<void, FileError> write_file_atomic(const std::string& path, std::string_view content);
// The same for the file `name` of the open folder `folder`, through the
// descriptor: no folder is made, and a path that names another folder by now
// is never followed.
Result<void, FileError> write_file_atomic_at(int folder, const std::string& name,
                                             std::string_view content);

// write_file_atomic for a file's bytes, read in pieces: from streams into a
// temporary sibling of path, which is synced and renamed over it (mode 0600).
// A running program's file is replaced, never rewritten in place. An error
// names from when it cannot be read (only a regular file is), path otherwise.
// The route names the sibling instead (one a killed run left is replaced)
// and the mode the file ends with: rule data goes in through ".NAME.incoming"
// as 0644.
// The temporary siblings of the atomic writers: this and 12 hex digits.
inline constexpr char kAtomicWritePrefix[] = ".sub-write-";

struct CopyRoute {
  std::string sibling;  // empty: a random kAtomicWritePrefix name
  mode_t mode = 0600;
};
Result<void, FileError> copy_file_atomic(const std::string& from, const std::string& path,
                                         const CopyRoute& route = {});

// Whether two regular files hold the same bytes, read in pieces (a large
// program is never held in memory) without blocking, each up to limit bytes;
// the error names the file that could not be read.
Result<bool, FileError> same_file_bytes(const std::string& a, const std::string& b,
                                        uint64_t limit = UINT64_MAX);

// What a file's metadata (symbolic links followed) says about its version.
struct FileStamp {
  bool ok = false;                 // the metadata could be read; the rest is 0 otherwise
  uint64_t inode = 0;              // file serial number
  unsigned __int128 mtime_ns = 0;  // modification time in ns since 1970 (0 before it)
  uint64_t size = 0;               // bytes
};
FileStamp file_stamp(const std::string& path);

// A new file `to` (mode 0600, not synced) with the bytes of `from`, a regular
// file of at most limit bytes (EFBIG past it); on failure no partial copy is
// left.
Result<void, FileError> copy_file(const std::string& from, const std::string& to,
                                  uint64_t limit = UINT64_MAX);
// The same with `to` made inside the open folder `folder` (a name relative to it).
Result<void, FileError> copy_file_at(const std::string& from, int folder, const std::string& to,
                                     uint64_t limit = UINT64_MAX);

// The path joined onto the working folder when it is relative; none when
// the working folder cannot be read.
std::optional<std::string> absolute_path(const std::string& path);

// 2n lowercase hexadecimal digits from the system's strong random source;
// the process aborts when that source fails.
std::string random_hex(size_t n);

// The same, or none when the source fails, for callers that report it.
std::optional<std::string> try_random_hex(size_t n);

extern const TextPair kTempFolderFailed;  // make_temp_folder

// TMPDIR when set, else "/tmp".
std::string system_temp_folder();

// A private scratch file (mode 0600) created exclusively at its path with its
// content, synced, and locked while it is owned; removed when its owner is done.
class TempFile {
 public:
  TempFile(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int lock_fd_ = -1;
};

Result<TempFile, FileError> make_temp_file(const std::string& path, std::string_view content);

// A private folder removed with everything in it when its owner is done.
// While it is owned the folder is locked (an flock on the folder itself, not
// inherited by children), so a later run knows it is in use.
class TempFolder {
 public:
  TempFolder(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  ~TempFolder();

  const std::string& path() const { return path_; }
  // The folder's descriptor, which holds its lock; -1 once released.
  int fd() const { return lock_fd_; }
  std::string join(std::string_view name) const;
  // Gives up ownership: the folder stays, unlocked; the path is returned.
  std::string release();

 private:
  std::string path_;
  int lock_fd_ = -1;
};

// A new folder named prefix + 6 letters or digits inside base (relative to the
// working folder), or inside the system temporary folder when base is none.
// It is locked before anything is put in it.
Result<TempFolder> make_temp_folder(const std::string& prefix,
                                    const std::optional<std::string>& base = std::nullopt);
// The same inside the open folder `parent`, whose path is parent_path: the new
// folder is made and opened through the descriptor, so a path that names
// another folder by now (a link put in its place) is never followed.
Result<TempFolder> make_temp_folder_at(int parent, const std::string& parent_path,
                                       const std::string& prefix);

// Removes a temporary file or folder that a writer left behind: one of the
// kind its name says, whose lock nobody holds. A lockless one that is still
// empty may be a writer's that has not locked it yet, so it goes only once it
// is older than empty_grace. Links are never followed. Gives whether it was
// removed.
enum class TemporaryKind { file, folder };
bool remove_if_abandoned(const std::string& path, TemporaryKind kind,
                         std::chrono::seconds empty_grace);

}  // namespace qorvane
