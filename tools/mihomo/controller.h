// The REST controller on `external-controller`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace standin {

// Loads a configuration for PUT /configs: from `path`, or from `payload` when
// that is not empty. Returns "" when it was taken, else the error.
using ReloadFn = std::function<std::string(const std::string& path, const std::string& payload)>;

class Controller {
 public:
  Controller(Engine& engine, ReloadFn reload, bool rules_as_written);
  ~Controller();

  // Listens on "host:port" ("" host = every address); false (and logged) on failure.
  bool start(const std::string& address);
  void stop();

 private:
  // body: the request body as read (empty when the request has none).
  void handle(const httplib::Request& req, httplib::Response& res, const std::string& body);

  Engine& engine_;
  ReloadFn reload_;
  bool rules_as_written_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace standin
