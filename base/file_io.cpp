/*
 * Wraps POSIX file calls into whole-file reads with ceilings, atomic replacement through a locked
 * temporary sibling, plain and streaming copies, byte comparison, random names, and temporary
 * files and folders that remove themselves. Errors travel as errno values, wrapped in FileError
 * together with the path the caller named. All three atomic writers go through replace_file, which
 * creates the sibling exclusively, locks it with flock, fills, syncs, chmods and renames it.
 * remove_if_abandoned relies on that same lock to tell a live writer's temporary from a dead
 * one's. Reads of files that may be replaced go through open_regular_file and then stop one byte
 * past the limit, because a file can grow between fstat and read.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace qorvane {

// The one message both temp-folder makers fail with, whatever step failed; the errno of that step
// is not kept.
const TextPair kTempFolderFailed{"无法创建临时目录。", "Could not create a temporary folder."};

std::string system_error_text(int error) {
  char buffer[256];
  // The GNU strerror_r: thread-safe, returns the text it chose.
  return ::strerror_r(error, buffer, sizeof buffer);
}

std::string describe(const FileError& error) {
  return error.path + ": " + system_error_text(error.error);
}

namespace {

// Starts at PATH_MAX and doubles the buffer while getcwd reports ERANGE, so a working folder
// longer than PATH_MAX is still read. Any other errno gives none, for example when the working
// folder was deleted.
std::optional<std::string> current_folder() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // Trims the buffer to the string getcwd wrote, dropping the trailing NUL padding.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// An absolute path is returned as is, not normalised. An empty one means the working folder
// itself; anything else is joined onto it, e.g. "tmp" in /home/u gives join_path("/home/u",
// "tmp").
std::optional<std::string> absolute_folder(const std::string& folder) {
  if (!folder.empty() && folder[0] == '/') return folder;
  auto cwd = current_folder();
  if (!cwd) return std::nullopt;
  if (folder.empty()) return cwd;
  return join_path(*cwd, folder);
}

// Marks a temporary file or folder as in use until fd is closed.
void lock_exclusively(int fd) {
  // Only EINTR is retried. With LOCK_NB a lock someone else holds makes the call return at once
  // instead of waiting.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
  }
}

// fsync stands in for the full-sync request of the original platform.
bool sync_file(int fd) {
  for (;;) {
    // Retries fsync only on EINTR; any other failure leaves errno set for the caller to record.
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// One generator per thread, seeded once from 8 strong random bytes (16 hex digits parsed back into
// 64 bits), so threads draw names without sharing generator state.
std::mt19937_64& name_generator() {
  thread_local std::mt19937_64 generator([] {
    uint64_t seed = 0;
    std::string hex = random_hex(sizeof seed);
    seed = std::strtoull(hex.c_str(), nullptr, 16);
    return seed;
  }());
  return generator;
}

std::string random_name_part(size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // sizeof kAlphabet counts the trailing NUL, so the highest index is sizeof - 2: 62 characters at
  // indices 0..61.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string part;
  for (size_t i = 0; i < length; ++i) part.push_back(kAlphabet[pick(name_generator())]);
  return part;
}

// Copies the rest of in into out, at most limit bytes; 0, EFBIG when there
// is more (a file can grow while it is copied), or the errno that stopped it.
int copy_descriptor(int in, int out, uint64_t limit) {
  uint64_t copied = 0;
  // One byte more than is left tells a file that grew past the limit.
  auto room = [&](uint64_t piece) {
    // E.g. with limit 100 and 100 bytes copied, left is 0 and the call asks for 1 byte; getting it
    // makes copied 101 > limit, which is EFBIG. With limit UINT64_MAX, left stays above any piece,
    // so the +1 never wraps.
    uint64_t left = limit - copied;
    return static_cast<size_t>(left >= piece ? piece : left + 1);
  };
  // The kernel copies (or shares extents) without a trip through user space;
  // where it cannot, plain reads and writes do.
  for (;;) {
    // With null offsets the call reads and advances each descriptor's own file position, at most 1
    // GiB per call.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, room(uint64_t{1} << 30), 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      if (copied > limit) return EFBIG;
      continue;
    }
    // n == 0 means the input reached its end, which is the only successful exit from this loop.
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // These errnos mean the kernel cannot copy between these two descriptors. The loop breaks to
    // the read/write fallback, which carries on from the current offsets, since anything already
    // copied has advanced them.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;
  }
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(in, buf, room(sizeof buf));
    if (r == 0) return 0;
    if (r < 0 && errno == EINTR) continue;
    // Cleared so that a write_all stopping on a zero-byte write, which sets no errno, is reported
    // as EIO instead of a stale value.
    errno = 0;
    if (r < 0 || !write_all(out, std::string_view(buf, static_cast<size_t>(r))))
      return errno != 0 ? errno : EIO;
    copied += static_cast<uint64_t>(r);
    if (copied > limit) return EFBIG;
  }
}

}  // namespace

int open_regular_file(const std::string& path, uint64_t limit, int& error) {
  // O_NONBLOCK keeps a FIFO or device at the path from blocking the open; O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st {};
  error = 0;
  // The checks run on the opened descriptor, not on the path, so the file checked is the file
  // returned even if the path is replaced meanwhile. A directory is reported as EISDIR before the
  // general EINVAL for other kinds.
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (S_ISDIR(st.st_mode))
    error = EISDIR;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;
  else if (static_cast<uint64_t>(st.st_size) > limit)
    error = EFBIG;
  if (error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int read_up_to(int fd, size_t max_bytes, std::string& content) {
  char buf[65536];
  // Each read asks for at most the buffer size or what is left up to max_bytes, so content never
  // grows past max_bytes. E.g. max 70000 with empty content reads 65536, then at most 4464. On a
  // failed read the bytes already read stay in content.
  while (content.size() < max_bytes) {
    size_t want = std::min(sizeof buf, max_bytes - content.size());
    ssize_t n = ::read(fd, buf, want);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

Result<std::string, int> read_file_bytes(const std::string& path, size_t max_bytes) {
  // Unlike read_regular_file there is no O_NONBLOCK and no type or size check: a longer file is
  // cut at max_bytes instead of failing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string content;
  int error = read_up_to(fd, max_bytes, content);
  ::close(fd);
  if (error != 0) return fail(error);
  return content;
}

Result<std::string, int> read_regular_file(const std::string& path, size_t limit) {
  int error = 0;
  int fd = open_regular_file(path, limit, error);
  if (fd < 0) return fail(error);
  std::string content;
  struct stat st {};
  // The reserve is only a hint from fstat; if fstat fails, content simply grows as it reads.
  if (::fstat(fd, &st) == 0) content.reserve(static_cast<size_t>(st.st_size));
  // The size can change while it is read; one byte past the limit tells.
  error = read_up_to(fd, limit == SIZE_MAX ? limit : limit + 1, content);
  // With limit 100 the read stops at 101 bytes, and 101 bytes means the file grew past the ceiling
  // after the size check. At SIZE_MAX the +1 would wrap to 0, so that ceiling is read as is.
  if (error == 0 && content.size() > limit) error = EFBIG;
  ::close(fd);
  if (error != 0) return fail(error);
  return content;
}

std::optional<std::string> read_text_lossy(const std::string& path, size_t limit) {
  auto bytes = read_regular_file(path, limit);
  if (!bytes) return std::nullopt;
  // Any failure, including EFBIG or a file that is not regular, becomes none here; the cause is
  // not kept.
  return to_valid_utf8(*bytes);
}

std::optional<std::string> read_utf8_file(const std::string& path, size_t limit) {
  auto bytes = read_regular_file(path, limit);
  // One invalid sequence anywhere rejects the whole file.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write that returns 0 counts as a failure and sets no errno of its own, which is why
    // callers clear errno first and fall back to EIO.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// The one skeleton of the atomic writers: the missing folders of path (a
// path; inside an open folder, none are made), then the sibling `temporary`
// created exclusively (0600) and locked, filled by fill (0 or the errno that
// stopped it), synced, given mode and renamed over path. On failure the
// temporary is gone and path untouched. Both names are relative to folder.
Result<void, FileError> replace_file(int folder, const std::string& path,
                                     const std::string& temporary, mode_t mode,
                                     const std::function<int(int)>& fill) {
  // Missing parent folders are made only for path-based writes; through a folder descriptor the
  // caller's folder must already exist.
  if (folder == AT_FDCWD) {
    std::error_code ec;
    std::filesystem::create_directories(parent_folder(path), ec);
    if (ec) return fail(FileError{ec.value(), path});
  }
  // O_EXCL requires the sibling name to be new: a clash fails the write instead of reusing the
  // file. 0600 keeps the content private until the fchmod below.
  int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(FileError{errno, path});
  lock_exclusively(fd);
  int error = fill(fd);
  // Synced before the rename, so that after a crash the path holds either the old bytes or the
  // complete new ones.
  if (error == 0 && !sync_file(fd)) error = errno;
  // fchmod runs on the open descriptor only when the requested mode differs from the create mode,
  // e.g. a copy route asking for 0644.
  if (error == 0 && mode != 0600 && ::fchmod(fd, mode) != 0) error = errno;
  // close can report a delayed write error, so its failure counts when nothing failed before it.
  if (::close(fd) != 0 && error == 0) error = errno;
  // The rename replaces path in one step, so readers see the old file or the new one, never a
  // partial one.
  if (error == 0 && ::renameat(folder, temporary.c_str(), folder, path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return fail(FileError{error, path});
  }
  return {};
}

int fill_with(int fd, std::string_view content) {
  errno = 0;
  // A write that stops short without an errno still fails the file.
  if (!write_all(fd, content)) return errno != 0 ? errno : EIO;
  return 0;
}

// The sibling sits in the same folder as path, so the rename stays within one file system;
// random_hex(6) supplies the 12 hex digits after the prefix.
std::string write_sibling(const std::string& path) {
  return join_path(parent_folder(path), kAtomicWritePrefix + random_hex(6));
}

}  // namespace

// The mode stays 0600, so replace_file skips the fchmod.
Result<void, FileError> write_file_atomic(const std::string& path, std::string_view content) {
  return replace_file(AT_FDCWD, path, write_sibling(path), 0600,
                      [content](int fd) { return fill_with(fd, content); });
}

Result<void, FileError> write_file_atomic_at(int folder, const std::string& name,
                                             std::string_view content) {
  // Both the name and the sibling are relative to folder, so no parent path is involved and no
  // folders are made.
  return replace_file(folder, name, kAtomicWritePrefix + random_hex(6), 0600,
                      [content](int fd) { return fill_with(fd, content); });
}

Result<void, FileError> copy_file_atomic(const std::string& from, const std::string& path,
                                         const CopyRoute& route) {
  int open_error = 0;
  // No size ceiling: with UINT64_MAX the copy below can never report EFBIG.
  int in = open_regular_file(from, UINT64_MAX, open_error);
  if (in < 0) return fail(FileError{open_error, from});
  std::string temporary = write_sibling(path);
  if (!route.sibling.empty()) {
    temporary = join_path(parent_folder(path), route.sibling);
    // One a killed run left would fail the exclusive create.
    ::unlink(temporary.c_str());
  }
  // The lambda captures the descriptor by value. It is closed only after replace_file has finished
  // with it, whatever the outcome.
  auto copied = replace_file(AT_FDCWD, path, temporary, route.mode,
                             [in](int fd) { return copy_descriptor(in, fd, UINT64_MAX); });
  ::close(in);
  return copied;
}

// Short reads are stitched together, so the buffer comes back full except at end of file. E.g.
// 65536 bytes from a pipe that delivers 4096 at a time take 16 reads.
ssize_t read_full(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buffer + done, size - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

Result<bool, FileError> same_file_bytes(const std::string& a, const std::string& b,
                                        uint64_t limit) {
  int error = 0;
  int fa = open_regular_file(a, limit, error);
  if (fa < 0) return fail(FileError{error, a});
  int fb = open_regular_file(b, limit, error);
  if (fb < 0) {
    ::close(fa);
    return fail(FileError{error, b});
  }
  // Both files are read in equal 64 KiB chunks through read_full, so only the final chunk is short
  // and the chunks line up; files of different lengths show up as na != nb.
  std::vector<char> left(1 << 16), right(1 << 16);
  Result<bool, FileError> result = true;
  uint64_t compared = 0;
  for (;;) {
    ssize_t na = read_full(fa, left.data(), left.size());
    if (na < 0) {
      result = fail(FileError{errno, a});
      break;
    }
    ssize_t nb = read_full(fb, right.data(), right.size());
    if (nb < 0) {
      result = fail(FileError{errno, b});
      break;
    }
    // When both are 0, memcmp of zero bytes passes and the check below ends the loop with the
    // files equal.
    if (na != nb || std::memcmp(left.data(), right.data(), static_cast<size_t>(na)) != 0) {
      result = false;
      break;
    }
    if (na == 0) break;
    // Both grew past the ceiling while they were read.
    compared += static_cast<uint64_t>(na);
    if (compared > limit) {
      result = fail(FileError{EFBIG, a});
      break;
    }
  }
  ::close(fa);
  ::close(fb);
  return result;
}

FileStamp file_stamp(const std::string& path) {
  struct stat st;
  // Any stat failure gives a stamp with ok false and every field zero.
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp stamp;
  stamp.ok = true;
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  // A time before 1970 stays 0, since the unsigned sum cannot hold it; e.g. 2 s and 5 ns give
  // 2000000005.
  if (st.st_mtim.tv_sec >= 0)
    stamp.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                     static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  stamp.size = static_cast<uint64_t>(st.st_size);
  return stamp;
}

Result<void, FileError> copy_file(const std::string& from, const std::string& to, uint64_t limit) {
  // AT_FDCWD makes `to` relative to the working folder, as a plain path is.
  return copy_file_at(from, AT_FDCWD, to, limit);
}

Result<void, FileError> copy_file_at(const std::string& from, int folder, const std::string& to,
                                     uint64_t limit) {
  int open_error = 0;
  int in = open_regular_file(from, limit, open_error);
  if (in < 0) return fail(FileError{open_error, from});
  // O_EXCL: an existing `to` is never overwritten; the copy fails with EEXIST naming to.
  int out = ::openat(folder, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return fail(FileError{error, to});
  }
  // Not synced, unlike the atomic writers; on failure the partial copy is unlinked below.
  int error = copy_descriptor(in, out, limit);
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error != 0) {
    ::unlinkat(folder, to.c_str(), 0);
    return fail(FileError{error, to});
  }
  return {};
}

std::optional<std::string> absolute_path(const std::string& path) {
  // The path is not checked to exist or to be a folder.
  return absolute_folder(path);
}

std::optional<std::string> try_random_hex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Loops over short reads; with flags 0 the call waits until the system pool is ready. Each
    // byte then becomes two hex digits, high nibble first, e.g. 0xA7 gives "a7".
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      return std::nullopt;
    }
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0xF]);
  }
  return hex;
}

std::string random_hex(size_t n) {
  std::optional<std::string> hex = try_random_hex(n);
  // Names and secrets must never fall back to something guessable.
  if (!hex) std::abort();
  return std::move(*hex);
}

// TMPDIR stands in for the per-user temporary folder of the original platform;
// an empty one would put temporaries in the working folder.
std::string system_temp_folder() {
  return environment_setting("TMPDIR", "/tmp");
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
  other.path_.clear();
  other.lock_fd_ = -1;
}

TempFile::~TempFile() {
  // Unlinked before the lock is released, so for as long as the name exists its lock is held.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<TempFile, FileError> make_temp_file(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(FileError{errno, path});
  lock_exclusively(fd);
  // The owner is built right after locking, so an early return on a failed write or sync destroys
  // it, which unlinks the partial file and closes the descriptor.
  TempFile file(path, fd);
  errno = 0;
  if (!write_all(fd, content)) return fail(FileError{errno != 0 ? errno : EIO, path});
  if (!sync_file(fd)) return fail(FileError{errno, path});
  return file;
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
  other.path_.clear();
  other.lock_fd_ = -1;
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    // The current folder moves into `old` first and is removed and unlocked when old leaves the
    // block; only then are the other's path and lock taken. A self-move changes nothing.
    TempFolder old(std::move(*this));
    path_ = std::move(other.path_);
    lock_fd_ = other.lock_fd_;
    other.path_.clear();
    other.lock_fd_ = -1;
  }
  return *this;
}

TempFolder::~TempFolder() {
  if (!path_.empty()) {
    std::error_code ec;
    // Errors from remove_all are swallowed; whatever cannot be removed stays.
    std::filesystem::remove_all(path_, ec);
  }
  // Unlocked only once it is gone, so no other run sweeps it meanwhile.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string TempFolder::join(std::string_view name) const {
  // With a released folder the path is empty, so the result is the name joined onto an empty path.
  return join_path(path_, name);
}

std::string TempFolder::release() {
  // The path is cleared explicitly because a moved-from string's state is unspecified; after this
  // the destructor does nothing.
  std::string path = std::move(path_);
  path_.clear();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  return path;
}

Result<TempFolder> make_temp_folder(const std::string& prefix,
                                    const std::optional<std::string>& base) {
  // The base is made absolute before opening, so the stored path stays valid if the working folder
  // changes later.
  std::optional<std::string> parent = absolute_folder(base ? *base : system_temp_folder());
  if (!parent) return fail(pick_text(kTempFolderFailed));
  // O_DIRECTORY fails the open when the parent is not a folder.
  int fd = ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pick_text(kTempFolderFailed));
  auto made = make_temp_folder_at(fd, *parent, prefix);
  ::close(fd);
  return made;
}

Result<TempFolder> make_temp_folder_at(int parent, const std::string& parent_path,
                                       const std::string& prefix) {
  // Up to 65536 names are tried. Only EEXIST leads to another name; any other mkdirat failure
  // stops at once. Six characters from 62 give 62^6, about 5.7e10 names.
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = prefix + random_name_part(6);
    if (::mkdirat(parent, name.c_str(), 0777) == 0) {
      int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Unlocked, a sweep could take it for one a killed run left.
      if (fd < 0) {
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        break;
      }
      lock_exclusively(fd);
      // The path is built from parent_path, while the lock sits on the descriptor opened through
      // parent.
      return TempFolder(join_path(parent_path, name), fd);
    }
    if (errno != EEXIST) break;
  }
  return fail(pick_text(kTempFolderFailed));
}

bool remove_if_abandoned(const std::string& path, TemporaryKind kind,
                         std::chrono::seconds empty_grace) {
  // O_NOFOLLOW fails on a symbolic link, so a link is neither locked nor removed; O_NONBLOCK keeps
  // a FIFO from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st {};
  // Taking the lock here means no live owner holds it. The kind must also match, so a folder named
  // as a file is left alone.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 &&
      (kind == TemporaryKind::folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    // A regular file is empty at size 0, a folder when it has no entries; an error while reading a
    // folder counts as not empty.
    bool empty = S_ISREG(st.st_mode) && st.st_size == 0;
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      empty = std::filesystem::is_empty(path, ec) && !ec;
    }
    // Age comes from the modification time in whole seconds. A lockless empty one younger than
    // empty_grace is kept, since its writer may not have locked it yet.
    auto age = std::chrono::system_clock::now() -
               std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (!empty || age >= empty_grace) {
      std::error_code ec;
      // The lock is still held while remove_all runs; removed is true only when something was
      // deleted without error.
      removed = std::filesystem::remove_all(path, ec) > 0 && !ec;
    }
  }
  ::close(fd);
  return removed;
}

}  // namespace qorvane
