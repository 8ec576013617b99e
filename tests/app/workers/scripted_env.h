// A WorkerEnv whose every outside part is scripted and recorded: the
// command runner answers by script name and words, the controller by path,
// HTTP by URL; the desktop layers are the recording fakes. Safe to use from
// worker threads.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/worker_env.h"
#include "desktop/testing/RecordingDesktop.h"

namespace qorvane::app::scripted {

inline constexpr char kDir[] = "/rt";

struct RunCall {
  std::string program;
  std::vector<std::string> arguments;
  unsigned timeout = 0;

  bool operator==(const RunCall&) const = default;
};

struct HttpCall {
  net::HttpRequest request;
  unsigned timeout = 0;
  std::optional<std::string> proxy;
};

class ScriptedEnv {
 public:
  ScriptedEnv();
  ScriptedEnv(const ScriptedEnv&) = delete;
  ScriptedEnv& operator=(const ScriptedEnv&) = delete;

  // What the runner answers for a script of the runtime folder (its file
  // name and words, "mihomoctl.sh stop") or another program ("/rt/mihomo -v");
  // status 0 and no output when not scripted.
  void answer(const std::string& key, CommandOutput output);
  std::vector<RunCall> runs() const;
  // The calls' keys, in order.
  std::vector<std::string> run_keys() const;

  // The controller's answer for a path; none (no answer) when not scripted.
  void controller(const std::string& path, std::optional<JsonValue> answer);
  std::vector<std::pair<std::string, unsigned>> controller_calls() const;

  // The HTTP answer for a URL; a connection failure when not scripted.
  void http(const std::string& url, Result<net::HttpResponse, net::HttpError> answer);
  std::vector<HttpCall> http_calls() const;

  WorkerEnv env;
  std::shared_ptr<desktop::testing::ScriptedElevation> elevation;
  std::shared_ptr<desktop::testing::FakeSystemProxyProbe> system_proxy;
  std::shared_ptr<desktop::testing::RecordingTerminalLauncher> terminal;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> tun = std::make_shared<std::atomic<bool>>(false);
  std::string secret = "s3cret";

 private:
  struct Shared {
    std::mutex mutex;
    std::map<std::string, CommandOutput> answers;
    std::vector<RunCall> runs;
    std::map<std::string, std::optional<JsonValue>> controller;
    std::vector<std::pair<std::string, unsigned>> controller_calls;
    std::map<std::string, Result<net::HttpResponse, net::HttpError>> http;
    std::vector<HttpCall> http_calls;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The key of a run: a script of kDir by file name and words, else the
// program and its arguments.
std::string run_key(const std::string& program, const std::vector<std::string>& arguments);

net::HttpResponse http_answer(long status, std::string body);

}  // namespace qorvane::app::scripted
