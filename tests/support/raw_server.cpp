/*
 * Serves fixed raw bytes on a loopback listener from one background thread. The constructor binds
 * and listens, reads back the real port, and then starts a loop. That loop polls the listening
 * socket beside the read end of a wake pipe. Each accepted connection has its request head read
 * and stored under the mutex for heads(), then gets the reply before it is closed or held. The
 * destructor writes one byte to the pipe, which ends the loop, and joins the thread before closing
 * the descriptors that the thread used.
 */
#include "support/raw_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qorvane::testing {

RawServer::RawServer(std::string reply, uint16_t port, AfterReply after)
    : reply_(std::move(reply)), after_(after) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Addresses, never ports, as the HTTP test server and every core: either
  // can follow the other on a fixed port, and none can share one.
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Any failed step throws with errno's text, which is copied before close can change errno; the
  // pipe is made last, so a failed bind leaves no pipe behind.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::string reason = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("RawServer: cannot listen on 127.0.0.1:" + std::to_string(port) +
                             ": " + reason);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // With port 0 the kernel chose the port, so getsockname is the only way port() can report the
  // one really bound.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    std::vector<int> held;
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // A byte on the wake pipe means the destructor is waiting, so the loop stops even when a
      // connection is pending too.
      if (p[1].revents != 0) break;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted at accept, before the head is read, so connections() can be ahead of heads() while
      // a head is still arriving.
      ++connections_;
      // The request head (or what came of it within a moment).
      std::string head;
      char buf[4096];
      // Reads until the blank line that ends a head, giving up after a second without data, on
      // close or on error; the stored head may be partial, empty, or carry body bytes past the
      // blank line.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd r = {c, POLLIN, 0};
        if (::poll(&r, 1, 1000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
      }
      if (!reply_.empty()) (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      // A held descriptor gets nothing more until the loop ends, so a client waiting for more sees
      // silence rather than a close.
      if (after_ == AfterReply::stay_silent) {
        held.push_back(c);
      } else {
        ::close(c);
      }
    }
    for (int c : held) ::close(c);
  });
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heads_;
}

RawServer::~RawServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

}  // namespace qorvane::testing
