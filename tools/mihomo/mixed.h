// The mixed port: an HTTP proxy for CONNECT and absolute-form requests that
// routes every connection by the rules and relays it through the chosen policy.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine.h"

namespace standin {

class MixedServer {
 public:
  explicit MixedServer(Engine& engine) : engine_(engine) {}
  ~MixedServer() { stop(); }

  // Opens or moves the listener to match the configuration (port 0 closes it).
  void apply(const Config& config);
  void stop();

 private:
  void accept_loop(int fd, uint16_t port);

  Engine& engine_;
  std::mutex mutex_;
  int fd_ = -1;
  std::string host_;
  int64_t port_ = 0;
  std::thread thread_;
};

}  // namespace standin
