/*
 * Reads files in 64 KiB chunks up to a byte limit, retrying interrupted reads and returning the
 * errno of a failure, and writes a buffer fully across partial writes.
 */
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qorvane {

Result<std::string, int> read_file_bytes(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string content;
  char buf[65536];
  while (content.size() < max_bytes) {
    // The request is capped so content never passes max_bytes: with 100000, the reads ask for
    // 65536 and then 34464.
    size_t want = std::min(sizeof buf, max_bytes - content.size());
    ssize_t n = ::read(fd, buf, want);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return fail(e);
    }
  }
  ::close(fd);
  return content;
}

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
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

}  // namespace qorvane
