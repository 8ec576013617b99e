// Running programs with captured output (a thin layer over the base library's
// process runner), and process and loopback port helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qorvane::testing {

struct RunOptions {
  std::string stdin_text;                       // written to the child's standard input, then closed
  EnvChanges env;                               // changes to this process's environment for the child
  std::chrono::milliseconds timeout{30000};     // the child's process group is killed with SIGKILL after this
  std::string working_dir;                      // empty: this process's working folder
};

struct ProgramResult {
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
  int exit_code = -1;      // exit status when the child exited, else -1
  int signal = 0;          // terminating signal when the child was killed, else 0
  bool timed_out = false;  // the timeout struck and the child was killed
  bool started = false;    // false when the program could not be executed (see err)

  // True when the child exited by itself with status 0.
  bool ok() const { return exit_code == 0 && !timed_out; }
  // One-paragraph account (status, stdout and stderr tails) for assertion messages.
  std::string describe() const;
};

// Runs `program` (a path, or a name looked up in PATH) with `args` in a new process group and
// waits for it. Output is read until the child exits and its pipes close (at most 1 s more, so a
// detached grandchild holding a pipe does not hang the test). The child gets no descriptor of this
// process but its three standard streams.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {});

// A child running in the background in its own process group, standard input from /dev/null,
// standard output and error appended to one log file, no other descriptor of this process.
// Killed (whole group) and reaped on destruction.
class BackgroundProcess {
 public:
  // Starts `program`; options.stdin_text and options.timeout are not used. An empty `log_path` means a
  // private temp file. Throws std::runtime_error when the program cannot be started.
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {},
                    std::string log_path = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The child's process id.
  int pid() const { return pid_; }
  // True while the child has not exited (reaps it without blocking once it has).
  bool running();
  // Sends `sig` to the child only (not its group); false when it cannot be delivered.
  bool signal(int sig);
  // Waits up to `timeout` for the child to exit; true when it has.
  bool wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM to the whole group, SIGKILL to it after `grace` (or once the child has ended, for what
  // is left of the group); reaps and returns result().
  ProgramResult stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // Exit status (exit_code or signal; exit_code -1 while running) with the log as `out`.
  ProgramResult result() const;
  // The log so far.
  std::string output() const;
  // Path of the log file.
  const std::string& log_path() const { return log_path_; }

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::string log_path_;
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Seconds from `start` until now, for timing checks.
double seconds_since(std::chrono::steady_clock::time_point start);

// True when `pid` has ended: no such process, or a zombie not reaped yet.
bool process_gone(pid_t pid);
// Polls process_gone every 10 ms until it holds (true) or `limit` passes (false).
bool wait_gone(pid_t pid, std::chrono::milliseconds limit);

// A TCP port on 127.0.0.1 that was free a moment ago and that this process
// was not given before (0 when none could be found).
uint16_t free_loopback_port();
// A loopback port held bound but not listening: connections to it are
// refused, and no other test can take it while this lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// True when a TCP connection to 127.0.0.1:port succeeds within 100 ms.
bool port_accepts(uint16_t port);
// Polls port_accepts every 20 ms until it succeeds (true) or `timeout` passes (false).
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True when a listener could be bound to 127.0.0.1:port right now.
bool port_is_free(uint16_t port);

// Absolute path of the running executable (/proc/self/exe).
std::string self_executable();

}  // namespace qorvane::testing
