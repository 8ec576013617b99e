// Isolated test sessions: private core processes on free loopback ports,
// tracked process-wide so a termination signal can take them down too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "base/result.h"
#include "base/text.h"

namespace qorvane {

// Pids of session cores started and not yet closed, and the folders of the
// sessions under way: the termination clean-up removes those once their
// cores are down (they hold the session's secret and the nodes' passwords).
struct SessionPids {
  std::mutex mutex;
  std::vector<int32_t> pids;
  std::vector<std::string> folders;
};
// Created on first use and never destroyed, so the termination watcher can
// still read it while the process exits.
SessionPids& session_pids();

// One running session core. Owned by one run; closing it on destruction
// stops and reaps the core on every exit path.
class TestSession {
 public:
  // pid is already listed in session_pids.
  explicit TestSession(pid_t pid) : pid_(pid), listed_(pid > 0) {}
  TestSession(const TestSession&) = delete;
  TestSession& operator=(const TestSession&) = delete;
  TestSession(TestSession&& other) noexcept
      : pid_(other.pid_), status_(other.status_), listed_(other.listed_) {
    other.pid_ = -1;
    other.listed_ = false;
  }
  TestSession& operator=(TestSession&&) = delete;
  ~TestSession();

  pid_t pid() const { return pid_; }
  // Raw wait status once the core has been reaped.
  const std::optional<int>& status() const { return status_; }

 private:
  friend bool session_is_alive(TestSession& session);
  friend void close_test_session(TestSession& session);
  pid_t pid_;
  std::optional<int> status_;
  // Once reaped, the pid may go to a later session core; only the first
  // close may take it out of session_pids.
  bool listed_;
};

// A TCP port on 127.0.0.1 free at the moment of the call; 0 when none.
uint16_t free_local_port();

// Starts executable with the arguments in its own session, both output
// streams appended to log (created or truncated, mode 0600). The core is
// killed when the calling thread ends, so call it from a thread that
// outlives the session.
Result<TestSession, std::string> open_test_session(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   const std::string& log);

bool session_is_alive(TestSession& session);

// A TCP connection to 127.0.0.1:port succeeds within 100 ms.
bool port_is_open(uint16_t port);

// Up to 100 probes 50 ms apart while the core lives.
bool wait_until_ready(TestSession& session, uint16_t port);

// SIGTERM, up to 2 s, SIGKILL, reap, forget the pid. Idempotent.
void close_test_session(TestSession& session);

// A session's folder, listed in session_pids while it exists: removed first,
// unlisted then.
class SessionFolder {
 public:
  explicit SessionFolder(TempFolder folder);
  SessionFolder(const SessionFolder&) = delete;
  SessionFolder& operator=(const SessionFolder&) = delete;
  SessionFolder(SessionFolder&& other) noexcept = default;
  SessionFolder& operator=(SessionFolder&&) = delete;
  ~SessionFolder();

  const std::string& path() const { return folder_.path(); }
  std::string join(std::string_view name) const { return folder_.join(name); }

 private:
  TempFolder folder_;
};

// A session core running in a private folder and ready on its port. The
// members go in reverse order: the core is stopped before its folder is removed.
struct RunningSession {
  SessionFolder folder;
  TestSession core;
};

// The calling order of every session user: a folder named prefix in the
// system's temporary folder, config written to its config.yaml, the core
// mihomo of home started on it with private.log, and the wait for port.
// Failures: the folder's or the file's message, "Could not start the test
// session", or not_ready once the core that did not get ready is stopped.
Result<RunningSession, std::string> start_session_core(const std::string& home,
                                                       const std::string& prefix, uint16_t port,
                                                       const JsonValue& config,
                                                       const TextPair& not_ready);

}  // namespace qorvane
