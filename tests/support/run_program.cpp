#include "support/run_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

// The core's process runner; a plain "process.h" would find this folder's header.
#include "process.h"

namespace qorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string tail(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return "..." + text.substr(text.size() - limit);
}

void decode_status(int status, ProgramResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

// The process runner takes paths only; a bare name is looked up in PATH as
// the shell would. Empty when nothing in PATH fits.
std::string program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  size_t begin = 0;
  for (;;) {
    size_t end = folders.find(':', begin);
    std::string folder = folders.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    struct stat st {};
    if (!program.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return {};
    begin = end + 1;
  }
}

std::string start_failure(const std::string& program, int error) {
  return "cannot run " + program + ": " + std::strerror(error);
}

}  // namespace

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

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
  // The test servers (httplib) write to sockets without MSG_NOSIGNAL: a peer
  // that hangs up must fail the write, not end the test program.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  ProgramResult result;
  std::string path = program_path(program);
  if (path.empty()) {
    result.err = start_failure(program, ENOENT);
    return result;
  }
  ProcessOptions run;
  run.input = ChildInput::bytes;
  run.input_bytes = options.stdin_text;
  run.errors = ChildErrors::separate;
  run.deadline = options.timeout;
  run.process_group = true;
  run.working_folder = options.working_dir;
  run.environment = options.env;
  run.close_other_descriptors = true;
  // A detached grandchild holding a pipe must not hold the test.
  run.output_grace = std::chrono::seconds(1);

  ProcessResult r = run_process(path, args, run);
  result.started = r.started;
  if (!r.started) {
    result.err = start_failure(program, r.start_error);
    return result;
  }
  result.out = std::move(r.output);
  result.err = std::move(r.error_output);
  result.timed_out = r.timed_out;
  if (!r.timed_out) {
    if (r.exited) result.exit_code = r.code;
    result.signal = r.signal;
  }
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const RunOptions& options, std::string log_path)
    : log_path_(std::move(log_path)) {
  if (log_path_.empty()) {
    own_dir_ = std::make_unique<TempDir>("qorvane-bg");
    log_path_ = own_dir_->file("output.log");
  }
  std::string path = program_path(program);
  if (path.empty()) throw std::runtime_error(start_failure(program, ENOENT));
  int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path_ + ": " + std::strerror(errno));
  DetachedStart setup;
  setup.output_fd = log_fd;
  setup.error_fd = log_fd;
  setup.process_group = true;
  setup.working_folder = options.working_dir;
  setup.environment = options.env;
  setup.close_other_descriptors = true;
  StartResult started = start_detached(path, args, setup);
  ::close(log_fd);
  if (!started.ok()) throw std::runtime_error(start_failure(program, started.error));
  pid_ = started.pid;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    reap_child(pid_);
  }
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
  pid_t w = ::waitpid(pid_, &status_, WNOHANG);
  if (w == pid_ || w < 0) reaped_ = true;
  return !reaped_;
}

bool BackgroundProcess::signal(int sig) { return !reaped_ && ::kill(pid_, sig) == 0; }

bool BackgroundProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ProgramResult BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (running()) {
    std::optional<int> status = stop_and_reap(pid_, grace, /*whole_group=*/true);
    reaped_ = true;
    if (status) status_ = *status;
  }
  return result();
}

ProgramResult BackgroundProcess::result() const {
  ProgramResult r;
  r.started = true;
  if (reaped_) decode_status(status_, r);
  r.out = output();
  return r;
}

std::string BackgroundProcess::output() const { return read_file(log_path_).value_or(""); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!process_gone(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

// A socket bound to 127.0.0.1:port (0: any), listening when asked; -1 on
// failure. A listening probe reuses addresses in TIME_WAIT; a held closed
// port must not, or another socket could bind beside it.
int bound_loopback_socket(uint16_t port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (listening) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listening && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Binds and listens on 127.0.0.1:port (0: any) and gives the bound port, 0 on failure.
uint16_t try_bind_loopback(uint16_t port) {
  int fd = bound_loopback_socket(port, true);
  if (fd < 0) return 0;
  uint16_t bound = bound_port(fd);
  ::close(fd);
  return bound;
}

}  // namespace

uint16_t free_loopback_port() {
  // Below the kernel's ephemeral range, so the port-0 listeners that other
  // tests open meanwhile cannot be handed the same port.
  static thread_local std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^
                                            static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t port = static_cast<uint16_t>(20000 + pick() % 12000);
    if (try_bind_loopback(port) == port) return port;
  }
  return try_bind_loopback(0);
}

ClosedPort::ClosedPort() {
  fd_ = bound_loopback_socket(0, false);
  if (fd_ < 0) throw std::runtime_error("cannot hold a closed loopback port");
  port_ = bound_port(fd_);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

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

bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout, const std::string& host) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (port_accepts(port, host)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool port_is_free(uint16_t port) { return try_bind_loopback(port) == port; }

std::string self_executable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace qorvane::testing
