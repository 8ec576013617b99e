// A loopback server that answers every connection with fixed raw bytes, for
// answers an HTTP server never gives: an informational status and a close,
// text that is not HTTP, or silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorvane::testing {

enum class AfterReply { close, stay_silent };

class RawServer {
 public:
  // Listens on 127.0.0.1:port (0: any free port). Each connection's request
  // head is read, `reply` written, and the connection closed, or, with
  // stay_silent, held open without another byte until the server stops.
  explicit RawServer(std::string reply, uint16_t port = 0, AfterReply after = AfterReply::close);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  size_t connections() const { return connections_; }
  // The request head of each connection (what came of it), in order.
  std::vector<std::string> heads() const;

 private:
  std::string reply_;
  AfterReply after_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace qorvane::testing
