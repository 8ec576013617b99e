/*
 * Runs external programs for tests and probes loopback ports. run_program starts a child with
 * three pipes, feeds its stdin, collects stdout and stderr and enforces a timeout.
 * BackgroundProcess starts a long-running child whose combined output is appended to a log file,
 * and stops it later. Both start the child through spawn, which forks, resets signal state, marks
 * inherited descriptors close-on-exec and reports an exec failure back through a close-on-exec
 * pipe. Each child leads its own process group, so killing -pid also reaches processes it started.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the last `limit` characters behind "..."; for example, 5000 characters with limit 4000
// become "..." plus the final 4000.
std::string tail(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return "..." + text.substr(text.size() - limit);
}

// Copies the current environment, skipping entries without '=' and keeping the first of duplicate
// names, then applies `changes`: a value sets a variable (new names go last), std::nullopt removes
// it. Original order is preserved.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (vars.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      if (vars.insert_or_assign(name, *value).second) order.push_back(name);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    auto it = vars.find(name);
    if (it != vars.end()) out.push_back(name + "=" + it->second);
  }
  return out;
}

// Reads what is available; false at end of file or on error.
bool drain(int fd, std::string& into) {
  // Needs a non-blocking descriptor: true means the data is drained for now (EAGAIN), false means
  // end of file or a real error, after which the caller closes it.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Resetting to -1 makes repeated calls harmless and drops the descriptor from the poll set.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A status that is neither an exit nor a signal leaves both fields untouched.
void decode_status(int status, ProgramResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

// The checks run in priority order, so a timed-out run reads "timed out" even though SIGKILL ended
// it.
std::string ProgramResult::describe() const {
  std::string text;
  if (!started) {
    text = "not started";
  } else if (timed_out) {
    text = "timed out";
  } else if (signal != 0) {
    text = "killed by signal " + std::to_string(signal);
  } else {
    text = "exit status " + std::to_string(exit_code);
  }
  text += "\n--- stdout ---\n" + tail(out, 4000) + "\n--- stderr ---\n" + tail(err, 4000);
  return text;
}

namespace {

// Forks and executes `program` with the given standard streams in a new process group. Returns the
// pid, or -1 with `error` set when the program could not be started.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const RunOptions& options, int in_fd,
            int out_fd, int err_fd, std::string& error) {
  // argv and envp are built before fork because the child may only make async-signal-safe calls,
  // and allocating is not one.
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const bool search_path = program.find('/') == std::string::npos;
  const char* workdir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  // Successful exec closes the close-on-exec write end, so the parent reads end of file; a failed
  // exec writes its errno instead.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    ::close(exec_pipe[0]);
    ::close(exec_pipe[1]);
    return -1;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Handlers and the signal mask are inherited across fork; resetting them gives the program
    // default signal behaviour.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Listening sockets of test servers and other pipes must not leak into the child.
    if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback when close_range fails: marks descriptors 3 to 4095 close-on-exec one by one.
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // A failed chdir skips exec and reports chdir's errno through the pipe.
    if (workdir == nullptr || ::chdir(workdir) == 0) {
      if (search_path) {
        ::execvpe(argv[0], argv.data(), envp.data());
      } else {
        ::execve(argv[0], argv.data(), envp.data());
      }
    }
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  // A full errno means exec failed: the child is reaped so no zombie is left, and -1 is returned.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = "cannot run " + program + ": " + std::strerror(exec_errno);
    return -1;
  }
  return pid;
}

}  // namespace

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
  // A child that exits early must not kill us with SIGPIPE while we feed its input.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  ProgramResult result;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // When any pipe cannot be made, every descriptor already opened is closed before returning.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    return result;
  }
  std::string error;
  // The parent then closes the child's pipe ends; without this the output pipes never reach end of
  // file.
  pid_t pid = spawn(program, args, options, in_pipe[0], out_pipe[1], err_pipe[1], error);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  if (pid < 0) {
    close_fd(in_fd);
    close_fd(out_fd);
    close_fd(err_fd);
    result.err = error;
    return result;
  }
  result.started = true;
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // Empty input closes stdin at once, so a child reading it sees end of file immediately.
  if (options.stdin_text.empty()) close_fd(in_fd);

  const auto deadline = Clock::now() + options.timeout;
  Clock::time_point reaped_at{};
  int status = 0;
  bool reaped = false;
  // Ends when both output pipes are closed, or one second after the child is reaped, in case a
  // process it started keeps the pipes open.
  for (;;) {
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      reaped_at = Clock::now();
      close_fd(in_fd);
    }
    if (reaped && out_fd < 0 && err_fd < 0) break;
    if (reaped && Clock::now() - reaped_at > std::chrono::seconds(1)) break;
    // The group kill reaches descendants; the direct kill covers a child that has not yet run
    // setpgid.
    if (!reaped && Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      reaped_at = Clock::now();
      result.timed_out = true;
      close_fd(in_fd);
      continue;
    }
    pollfd fds[3];
    int count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[count++] = {in_fd, POLLOUT, 0};
    ::poll(fds, static_cast<nfds_t>(count), 20);
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_fd) {
        if (!drain(out_fd, result.out)) close_fd(out_fd);
      } else if (fds[i].fd == err_fd) {
        if (!drain(err_fd, result.err)) close_fd(err_fd);
      } else if (fds[i].fd == in_fd) {
        ssize_t n = ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // EAGAIN and EINTR leave stdin open for a later retry; any other error or complete input
        // closes it.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.stdin_text.size()) close_fd(in_fd);
      }
    }
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  // After a timeout the status is left undecoded, so exit_code and signal keep their defaults.
  if (!result.timed_out) decode_status(status, result);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const RunOptions& options, std::string log_path)
    : log_path_(std::move(log_path)) {
  // Without a log path the object creates and owns a temporary directory holding the log.
  if (log_path_.empty()) {
    own_dir_ = std::make_unique<TempDir>("qorvane-bg");
    log_path_ = own_dir_->file("output.log");
  }
  // O_APPEND lets stdout and stderr share one descriptor without overwriting each other.
  int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path_ + ": " + std::strerror(errno));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string error;
  pid_ = spawn(program, args, options, null_fd, log_fd, log_fd, error);
  ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  if (pid_ < 0) throw std::runtime_error(error);
}

// A child still unreaped at destruction is killed with its whole group and reaped, so none
// outlives the object.
BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
  pid_t w = ::waitpid(pid_, &status_, WNOHANG);
  // A waitpid error also counts as reaped, so running() cannot report a process that cannot be
  // waited for.
  if (w == pid_ || w < 0) reaped_ = true;
  return !reaped_;
}

// Sends only to the child itself, not its group, and fails once the child is reaped.
bool BackgroundProcess::signal(int sig) { return !reaped_ && ::kill(pid_, sig) == 0; }

bool BackgroundProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// SIGTERM goes to the child alone; only when `grace` runs out is the whole group killed.
ProgramResult BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(grace)) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
  return result();
}

// The exit status is filled in only after reaping; `out` holds the log, with stdout and stderr
// combined, and `err` stays empty.
ProgramResult BackgroundProcess::result() const {
  ProgramResult r;
  r.started = true;
  if (reaped_) decode_status(status_, r);
  r.out = output();
  return r;
}

std::string BackgroundProcess::output() const { return read_file(log_path_).value_or(""); }

// Binding port 0 lets the kernel choose a free port, read back with getsockname; 0 is returned on
// any failure.
uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// `host` must be a numeric IPv4 address; anything else returns false. A non-blocking connect waits
// at most 100 ms.
bool port_accepts(uint16_t port, const std::string& host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Tries at least once even with a zero timeout, then retries every 20 ms.
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout, const std::string& host) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (port_accepts(port, host)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// SO_REUSEADDR keeps connections left in TIME_WAIT from making a port look busy; a socket that
// cannot be created counts as busy.
bool port_is_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Returns "" when the link cannot be read; fixed_ports_step uses this path to re-run the test
// binary.
std::string self_executable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace qorvane::testing
