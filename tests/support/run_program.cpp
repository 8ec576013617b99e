/*
 * Runs test programs in the foreground or the background, and offers process and loopback port
 * probes. run_program resolves the program through PATH, fills the base library's ProcessOptions
 * from RunOptions and copies the ProcessResult into a ProgramResult. BackgroundProcess starts a
 * detached child that writes to one log file, and tracks its end through reaped_ and status_.
 * running() and stop() set reaped_, and result() decodes status_ only once it is set. The port
 * helpers hand out and probe loopback ports through the base library's loopback calls.
 */
#include "support/run_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "base/loopback.h"
#include "base/process.h"

namespace qorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the last limit bytes behind a marker: 5000 bytes with limit 4000 give "..." followed by
// bytes 1000 to 4999.
std::string tail(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return "..." + text.substr(text.size() - limit);
}

// For a status that is neither an exit nor a signal, exit_code stays -1 and signal stays 0.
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
  // An unset or empty PATH falls back to /bin:/usr/bin.
  std::string folders = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  size_t begin = 0;
  for (;;) {
    size_t end = folders.find(':', begin);
    std::string folder = folders.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // An empty entry, from a leading, trailing or doubled colon, stands for the working folder, as
    // in the shell.
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    struct stat st {};
    // Only a regular file this process may execute counts, so a folder or a non-executable file of
    // the same name is passed over.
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
  // Checked in this order so that the account names exactly one cause.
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
    // A name not found in PATH is reported as ENOENT without any attempt to start it, and started
    // stays false.
    result.err = start_failure(program, ENOENT);
    return result;
  }
  ProcessOptions run;
  run.input = ChildInput::bytes;
  run.input_bytes = options.stdin_text;
  run.errors = ChildErrors::separate;
  run.deadline = options.timeout;
  // Its own group lets the deadline kill the child together with anything it started.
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
  // After a timeout, exit_code and signal keep their defaults, so describe() reports the timeout
  // rather than the kill it caused.
  if (!r.timed_out) {
    if (r.exited) result.exit_code = r.code;
    result.signal = r.signal;
  }
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const RunOptions& options, std::string log_path)
    : log_path_(std::move(log_path)) {
  // Without a log path, the log goes into a private temp folder that this object owns and removes.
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
  // An error also counts as ended, so wait_exit cannot loop forever; status_ then keeps the value
  // it held before.
  if (w == pid_ || w < 0) reaped_ = true;
  return !reaped_;
}

// False once reaped, so no signal goes to a pid that may have been reused.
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
    // Without a status from stop_and_reap, status_ keeps its previous value, and result() decodes
    // that.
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
  // The state letter comes two characters after the last ')', because the command name in
  // parentheses may itself hold ')' or spaces. A missing file or a line too short also counts as
  // gone.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::string& text = *stat;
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

uint16_t free_loopback_port() {
  // Below the kernel's ephemeral range, so the port-0 listeners that other
  // tests open meanwhile cannot be handed the same port.
  static thread_local std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^
                                            static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  // A port is handed out once per process: a test that sets up two cores
  // before either listens would otherwise be given one port for both.
  static std::mutex given_mutex;
  static std::unordered_set<uint16_t> given;
  std::lock_guard lock(given_mutex);
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Draws from 20000 to 31999, skipping ports already handed out and any that cannot be bound
    // now; 200 draws at most.
    uint16_t port = static_cast<uint16_t>(20000 + pick() % 12000);
    if (given.count(port) == 0 && probe_loopback_bind(port) == port) {
      given.insert(port);
      return port;
    }
  }
  // When every draw fails, a port-0 probe lets the kernel choose. That port is not recorded in
  // given and may lie in the ephemeral range.
  return probe_loopback_bind(0);
}

ClosedPort::ClosedPort() {
  // Bound but not listening, and without address reuse, so that no other
  // socket can bind beside it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
  // port_ stays 0 when socket, bind or getsockname fails; the descriptor is closed here because no
  // destructor runs after a throwing constructor.
  if (port_ == 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold a closed loopback port");
  }
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool port_accepts(uint16_t port) { return loopback_port_accepts(port, std::chrono::milliseconds(100)); }

bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a port that opens at the last moment still counts.
    if (port_accepts(port)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool port_is_free(uint16_t port) { return probe_loopback_bind(port) == port; }

std::string self_executable() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so n bounds the string; the result is empty when readlink fails.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace qorvane::testing
