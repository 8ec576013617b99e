/*
 * Keeps one instance per user and settings: claim binds an abstract Unix socket name, and when the
 * name is taken it sends "reopen\n" to the holder and waits for "ok\n". After listen, the holder
 * accepts connections from the same user, answers them and calls onReopen on the GUI thread.
 */
#include "desktop/ReopenChannel.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qorvane::desktop {

namespace {

constexpr char kRequest[] = "reopen\n";
constexpr char kAnswer[] = "ok\n";
// A peer of this user that connects but never writes is given this long.
constexpr int kRequestLimitMs = 1000;

// The abstract address of a name: a NUL first, no file behind it.
socklen_t abstractAddress(const std::string& name, sockaddr_un& address) {
  // Zeroing leaves sun_path[0] as NUL, which places the name in the abstract namespace; a name
  // longer than sun_path less that byte is cut.
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  // The length covers only the name's bytes, because an abstract name is every byte up to the
  // address length; a 30-byte name gives offsetof(sun_path) + 31.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

bool sameUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // A failed credentials query counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::getuid();
}

// Reads until the text arrived whole, the peer closed or the limit passed.
bool receive(int fd, std::string_view expected, int limitMs) {
  std::string got;
  while (got.size() < expected.size()) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, limitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[16];
    // Reads no more than is still expected, so nothing past the text is consumed; each poll waits
    // up to limitMs.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, expected.size() - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got == expected;
}

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::string reopenChannelName(const std::string& settingsPath) {
  char hash[17];
  // For user 1000 the name is "qorvane-reopen-1000-" followed by the hash as 16 zero-padded hex
  // digits; the buffer also holds the terminating NUL.
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(settingsPath)));
  return "qorvane-reopen-" + std::to_string(::getuid()) + "-" + hash;
}

ReopenChannel::ReopenChannel(std::string name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {}

ReopenChannel::~ReopenChannel() {
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

ReopenChannel::Claim ReopenChannel::claim(std::chrono::milliseconds answerLimit) {
  sockaddr_un address;
  socklen_t length = abstractAddress(name_, address);
  // The listening socket is non-blocking, so accept never stalls the GUI thread.
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server < 0) return Claim::first;
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::listen(server, 8) == 0) {
    fd_ = server;
    return Claim::first;
  }
  // Any error other than EADDRINUSE also returns first, but fd_ stays unset, so holding() is
  // false.
  int bindError = errno;
  ::close(server);
  // Without a channel of its own this instance still runs.
  if (bindError != EADDRINUSE) return Claim::first;

  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return Claim::unanswered;
  // The steps short-circuit: a refused connection, another user, a failed send, or a missing or
  // wrong answer each give unanswered.
  bool handed = ::connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                sameUser(client) && sendAll(client, kRequest) &&
                receive(client, kAnswer, static_cast<int>(answerLimit.count()));
  ::close(client);
  return handed ? Claim::handed_over : Claim::unanswered;
}

void ReopenChannel::listen(std::function<void()> onReopen) {
  onReopen_ = std::move(onReopen);
  // Each call replaces the callback, but a notifier is made only once and only while the name is
  // held.
  if (fd_ < 0 || notifier_) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { accept(); });
}

void ReopenChannel::accept() {
  int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return;
  bool asked = sameUser(peer) && receive(peer, kRequest, kRequestLimitMs);
  // Answered before the window opens: the second launch need not wait for it.
  if (asked) sendAll(peer, kAnswer);
  ::close(peer);
  if (asked && onReopen_) onReopen_();
}

}  // namespace qorvane::desktop
