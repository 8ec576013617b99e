#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace qorvane {

namespace {

using Clock = std::chrono::steady_clock;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Descriptors handed to a child must not sit on 0-2 in the parent, or the
// child's own redirections could overwrite them before they are used.
int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return lifted;
}

// Both ends close-on-exec and at 3 or above; returns errno or 0.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  int r = lift_fd(fds[0]);
  if (r < 0) {
    int e = errno;
    ::close(fds[1]);
    return e;
  }
  int w = lift_fd(fds[1]);
  if (w < 0) {
    int e = errno;
    ::close(r);
    return e;
  }
  read_end.reset(r);
  write_end.reset(w);
  return 0;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

constexpr int kNullDevice = -1;
constexpr int kInherit = -2;

struct SpawnPlan {
  int input = kNullDevice;   // descriptor, kNullDevice or kInherit
  int output = kNullDevice;
  int errors = kNullDevice;
  bool new_session = false;
  bool new_group = false;
  bool close_others = false;
  bool die_with_starter = false;
  int passed = -1;  // kept by the child under its number
  const std::string* working_folder = nullptr;
  const std::vector<std::pair<std::string, std::optional<std::string>>>* environment = nullptr;
};

// Environment of the child: ours with the overrides applied.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& [name, value] : overrides) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        overridden = true;
        break;
      }
    }
    if (!overridden) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) {
    // A later override of the same name wins, a removal too.
    std::string prefix = name + "=";
    for (auto it = env.begin(); it != env.end();) {
      if (it->compare(0, prefix.size(), prefix) == 0)
        it = env.erase(it);
      else
        ++it;
    }
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// The child side of fork_child ends here when a step fails: the errno for
// the parent, then out without running anything of ours.
[[noreturn]] void child_failed(int report_fd, int error) {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// fork and exec for what posix_spawn cannot do: the parent-death signal must
// be set in the child before its program runs. Only async-signal-safe calls
// between fork and exec; a failed step comes back as errno through a
// close-on-exec pipe. sources are -1 (null device), -2 (inherit) or
// descriptors at 3 or above. Returns errno or 0.
int fork_child(const std::string& program, char* const* argv, char* const* env,
               const int sources[3], const SpawnPlan& plan, pid_t* pid) {
  UniqueFd report_read, report_write;
  if (int e = make_pipe(report_read, report_write); e != 0) return e;
  const int report = report_write.get();

  // No signal may reach a handler of ours in the child before exec.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  const int fork_error = errno;
  if (child == 0) {
    if (plan.die_with_starter) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report, errno);
      // The starter died before the request: nobody would ever stop us.
      if (::getppid() != parent) ::_exit(127);
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
        ::sigaction(sig, &standard, nullptr);
    }
    ::sigaction(SIGPIPE, &standard, nullptr);

    if (plan.new_session) {
      if (::setsid() < 0) child_failed(report, errno);
    } else if (plan.new_group) {
      if (::setpgid(0, 0) != 0) child_failed(report, errno);
    }
    for (int target = 0; target < 3; ++target)
      if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) child_failed(report, errno);
    const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target) {
      if (sources[target] != kNullDevice) continue;
      int fd = ::open("/dev/null", modes[target]);
      if (fd < 0) child_failed(report, errno);
      if (fd != target) {
        if (::dup2(fd, target) < 0) child_failed(report, errno);
        ::close(fd);
      }
    }
    if (plan.working_folder && !plan.working_folder->empty() &&
        ::chdir(plan.working_folder->c_str()) != 0)
      child_failed(report, errno);
    if (plan.passed >= 0) {
      const int flags = ::fcntl(plan.passed, F_GETFD);
      if (flags < 0 || ::fcntl(plan.passed, F_SETFD, flags & ~FD_CLOEXEC) != 0)
        child_failed(report, errno);
    }
    if (plan.close_others) {
      // Every descriptor above 2 but the report pipe, which exec closes.
      if (report > 3 && ::close_range(3, static_cast<unsigned>(report) - 1, 0) != 0)
        child_failed(report, errno);
      if (::close_range(static_cast<unsigned>(report) + 1, ~0U, 0) != 0)
        child_failed(report, errno);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv, env);
    child_failed(report, errno);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (child < 0) return fork_error;

  report_write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    reap_child(child);
    return child_error != 0 ? child_error : ECHILD;
  }
  *pid = child;
  return 0;
}

// posix_spawn keeps the child side async-signal-safe and reports exec
// failures; every descriptor of ours is close-on-exec, so concurrent starts
// on other threads never inherit each other's pipes. Returns errno or 0.
int spawn_child(const std::string& program, const std::vector<std::string>& arguments, const SpawnPlan& plan,
                pid_t* pid) {
  if (has_nul(program)) return EINVAL;
  for (const auto& a : arguments)
    if (has_nul(a)) return EINVAL;
  if (plan.working_folder && has_nul(*plan.working_folder)) return EINVAL;
  if (plan.passed >= 0 && (plan.passed <= 2 || plan.close_others)) return EINVAL;
  if (plan.environment) {
    for (const auto& [name, value] : *plan.environment) {
      if (name.empty() || has_nul(name) || name.find('=') != std::string::npos) return EINVAL;
      if (value && has_nul(*value)) return EINVAL;
    }
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (plan.environment && !plan.environment->empty()) {
    env_storage = child_environment(*plan.environment);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  // Caller descriptors on 0-2 are moved out of the way for the duration.
  UniqueFd lifted[3];
  int sources[3] = {plan.input, plan.output, plan.errors};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0 && sources[i] <= 2) {
      int fd = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return errno;
      lifted[i].reset(fd);
      sources[i] = fd;
    }
  }
  if (plan.die_with_starter) return fork_child(program, argv.data(), env, sources, plan, pid);

  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return e;
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return e;
  }

  int err = 0;
  static const char kNull[] = "/dev/null";
  const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3 && err == 0; ++target)
    if (sources[target] >= 0) err = posix_spawn_file_actions_adddup2(&actions, sources[target], target);
  for (int target = 0; target < 3 && err == 0; ++target)
    if (sources[target] == kNullDevice) err = posix_spawn_file_actions_addopen(&actions, target, kNull, modes[target], 0);
  if (err == 0 && plan.working_folder && !plan.working_folder->empty())
    err = posix_spawn_file_actions_addchdir_np(&actions, plan.working_folder->c_str());
  if (err == 0 && plan.close_others) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A descriptor duplicated onto itself loses close-on-exec in the child only.
  if (err == 0 && plan.passed >= 0)
    err = posix_spawn_file_actions_adddup2(&actions, plan.passed, plan.passed);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.new_session)
    flags |= POSIX_SPAWN_SETSID;
  else if (plan.new_group)
    flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &empty);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (err == 0 && plan.new_group && !plan.new_session) err = posix_spawnattr_setpgroup(&attr, 0);
  if (err == 0) err = posix_spawnattr_setflags(&attr, flags);
  if (err == 0) err = posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), env);

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

void send_signal(pid_t pid, int sig, bool group) { ::kill(group ? -pid : pid, sig); }

// Non-blocking check; the status when the child has ended.
enum class Poll { running, ended, failed };
Poll poll_child(pid_t pid, int* status) {
  for (;;) {
    pid_t w = ::waitpid(pid, status, WNOHANG);
    if (w == pid) return Poll::ended;
    if (w == 0) return Poll::running;
    if (errno == EINTR) continue;
    return Poll::failed;
  }
}

// Reads the child's output streams (and feeds its input) until every output
// stream ends or it is told to stop.
struct Capture {
  UniqueFd out, err, in, stop_read;
  const std::string* input_bytes = nullptr;
  std::string output, error_output;
  bool read_failed = false;
  bool complete = false;

  std::mutex mutex;  // guards output and error_output while the reader runs, and finished
  std::condition_variable finished_cv;
  bool finished = false;

  // Copies the output into snapshot when it grew; output only ever grows.
  void refresh(std::string& snapshot) {
    std::lock_guard<std::mutex> lock(mutex);
    if (output.size() != snapshot.size()) snapshot = output;
  }

  void run() {
    // A child that closes its input early must not end us with SIGPIPE;
    // a signal left pending here dies with this thread.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    size_t written = 0;
    if (in && (input_bytes == nullptr || input_bytes->empty())) in.reset();
    if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);

    char buf[65536];
    bool stopped = false;
    while (!stopped && (out || err || in)) {
      pollfd fds[4];
      UniqueFd* owners[4];
      std::string* sinks[4];
      nfds_t n = 0;
      if (out) { fds[n] = {out.get(), POLLIN, 0}; owners[n] = &out; sinks[n] = &output; ++n; }
      if (err) { fds[n] = {err.get(), POLLIN, 0}; owners[n] = &err; sinks[n] = &error_output; ++n; }
      if (in) { fds[n] = {in.get(), POLLOUT, 0}; owners[n] = &in; sinks[n] = nullptr; ++n; }
      fds[n] = {stop_read.get(), POLLIN, 0};
      owners[n] = nullptr;
      sinks[n] = nullptr;
      ++n;

      int ready = ::poll(fds, n, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        read_failed = true;
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (owners[i] == nullptr) {
          stopped = true;
          continue;
        }
        if (sinks[i] == nullptr) {  // input
          if (fds[i].revents & (POLLERR | POLLNVAL)) {
            owners[i]->reset();
            continue;
          }
          ssize_t w = ::write(fds[i].fd, input_bytes->data() + written, input_bytes->size() - written);
          if (w > 0) {
            written += static_cast<size_t>(w);
            if (written == input_bytes->size()) owners[i]->reset();
          } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
          } else {
            owners[i]->reset();  // the child stopped reading; the rest is dropped
          }
          continue;
        }
        if (fds[i].revents & POLLNVAL) {
          read_failed = true;
          owners[i]->reset();
          continue;
        }
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          std::lock_guard<std::mutex> lock(mutex);
          sinks[i]->append(buf, static_cast<size_t>(r));
        } else if (r == 0) {
          owners[i]->reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          read_failed = true;
          owners[i]->reset();
        }
      }
    }
    complete = !out && !err && !read_failed;
    out.reset();
    err.reset();
    in.reset();
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    finished_cv.notify_all();
  }
};

std::optional<int> stop_child(pid_t pid, StopSignal how, std::chrono::milliseconds grace,
                              std::chrono::milliseconds poll_interval, bool group) {
  if (how == StopSignal::terminate_then_kill) {
    send_signal(pid, SIGTERM, group);
    auto until = Clock::now() + grace;
    for (;;) {
      int status = 0;
      Poll p = poll_child(pid, &status);
      if (p == Poll::ended) {
        // The group may still hold descendants that ignored SIGTERM.
        if (group) send_signal(pid, SIGKILL, true);
        return status;
      }
      if (p == Poll::failed || Clock::now() >= until) break;
      std::this_thread::sleep_for(poll_interval);
    }
  }
  send_signal(pid, SIGKILL, group);
  return reap_child(pid);
}

// SIGTERM now; the rest (SIGKILL after grace, reaping) on a thread of its
// own, so the caller returns at once and no zombie stays behind.
void terminate_in_background(pid_t pid, std::chrono::milliseconds grace,
                             std::chrono::milliseconds poll_interval, bool group) {
  try {
    std::thread([pid, grace, poll_interval, group] {
      stop_child(pid, StopSignal::terminate_then_kill, grace, poll_interval, group);
    }).detach();
  } catch (const std::system_error&) {
    stop_child(pid, StopSignal::terminate_then_kill, grace, poll_interval, group);
  }
}

}  // namespace

void ProcessStopHandle::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  if (pid_ > 0) send_signal(pid_, SIGTERM, group_);
}

bool ProcessStopHandle::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

std::optional<int> reap_child(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) return status;
    if (w < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::optional<int> stop_and_reap(pid_t pid, std::chrono::milliseconds grace, bool whole_group) {
  return stop_child(pid, StopSignal::terminate_then_kill, grace, std::chrono::milliseconds(20), whole_group);
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options) {
  ProcessResult result;
  Capture capture;
  UniqueFd out_w, err_w, in_r, stop_w;

  int e = make_pipe(capture.out, out_w);
  if (e == 0 && options.errors == ChildErrors::separate) e = make_pipe(capture.err, err_w);
  if (e == 0 && options.input == ChildInput::bytes) e = make_pipe(in_r, capture.in);
  if (e == 0) e = make_pipe(capture.stop_read, stop_w);
  if (e != 0) {
    result.start_error = e;
    return result;
  }

  SpawnPlan plan;
  plan.output = out_w.get();
  switch (options.input) {
    case ChildInput::null_device: plan.input = kNullDevice; break;
    case ChildInput::bytes: plan.input = in_r.get(); break;
    case ChildInput::inherit: plan.input = kInherit; break;
  }
  switch (options.errors) {
    case ChildErrors::null_device: plan.errors = kNullDevice; break;
    case ChildErrors::merged: plan.errors = out_w.get(); break;
    case ChildErrors::separate: plan.errors = err_w.get(); break;
    case ChildErrors::inherit: plan.errors = kInherit; break;
  }
  plan.new_session = options.new_session;
  plan.new_group = options.process_group;
  plan.close_others = options.close_other_descriptors;
  plan.passed = options.passed_descriptor;
  plan.working_folder = &options.working_folder;
  plan.environment = &options.environment;
  const bool group = options.process_group || options.new_session;

  ProcessStopHandle* handle = options.stop_handle.get();
  pid_t pid = -1;
  {
    // The start and its record are one step for a stop from another thread.
    std::unique_lock<std::mutex> handle_lock;
    if (handle != nullptr) {
      handle_lock = std::unique_lock<std::mutex>(handle->mutex_);
      if (handle->stopped_) {
        result.cancelled = true;
        return result;
      }
    }
    e = spawn_child(program, arguments, plan, &pid);
    if (e == 0 && handle != nullptr) {
      handle->pid_ = pid;
      handle->group_ = group;
    }
  }
  // Forgets the child in the handle; from then on only this thread signals it.
  auto forget_child = [handle] {
    if (handle == nullptr) return;
    std::lock_guard<std::mutex> lock(handle->mutex_);
    handle->pid_ = -1;
  };
  // A poll that reaps forgets the child under the same lock.
  auto poll = [handle, pid](int* s) {
    if (handle == nullptr) return poll_child(pid, s);
    std::lock_guard<std::mutex> lock(handle->mutex_);
    Poll p = poll_child(pid, s);
    if (p != Poll::running) handle->pid_ = -1;
    return p;
  };
  // Only the child may hold the write ends, so end of file means it (and
  // whatever inherited them) is done.
  out_w.reset();
  err_w.reset();
  in_r.reset();
  if (e != 0) {
    result.start_error = e;
    return result;
  }

  capture.input_bytes = &options.input_bytes;
  std::thread reader;
  try {
    reader = std::thread([&capture] { capture.run(); });
  } catch (const std::system_error&) {
    // No reader means the child could block on a full pipe: do not let it run.
    forget_child();
    send_signal(pid, SIGKILL, group);
    reap_child(pid);
    result.start_error = EAGAIN;
    return result;
  }
  result.started = true;

  std::optional<Clock::time_point> deadline;
  if (options.deadline) deadline = Clock::now() + *options.deadline;

  std::optional<int> status;
  std::string snapshot;
  bool detached = false;
  for (;;) {
    int s = 0;
    Poll p = poll(&s);
    if (p == Poll::ended) {
      status = s;
      break;
    }
    if (options.observer && p == Poll::running) {
      capture.refresh(snapshot);
      options.observer(snapshot);
    }
    if (p == Poll::failed || (deadline && Clock::now() >= *deadline)) {
      forget_child();
      result.timed_out = true;
      result.wait_failed = p == Poll::failed;
      if (options.stop == StopSignal::terminate_detached) {
        terminate_in_background(pid, options.stop_grace, options.poll_interval, group);
        detached = true;
      } else {
        status = stop_child(pid, options.stop, options.stop_grace, options.poll_interval, group);
      }
      break;
    }
    if (options.cancelled && options.cancelled()) {
      forget_child();
      result.cancelled = true;
      status = stop_child(pid, options.stop, options.stop_grace, options.poll_interval, group);
      break;
    }
    std::this_thread::sleep_for(options.poll_interval);
  }

  if (status) {
    if (WIFEXITED(*status)) {
      result.exited = true;
      result.code = WEXITSTATUS(*status);
    } else if (WIFSIGNALED(*status)) {
      result.signal = WTERMSIG(*status);
    }
  }

  // A child left to the background reaper may still hold the pipe: the
  // output read so far is the answer.
  if (!detached) {
    std::unique_lock<std::mutex> lock(capture.mutex);
    if (options.output_grace)
      capture.finished_cv.wait_for(lock, *options.output_grace, [&] { return capture.finished; });
    else
      capture.finished_cv.wait(lock, [&] { return capture.finished; });
  }
  char wake = 1;
  while (::write(stop_w.get(), &wake, 1) < 0 && errno == EINTR) {
  }
  reader.join();

  result.output = std::move(capture.output);
  result.error_output = std::move(capture.error_output);
  result.read_failed = capture.read_failed;
  result.output_complete = capture.complete;
  return result;
}

RunOutcome run_with_deadline(const std::string& program, const std::vector<std::string>& arguments,
                             unsigned deadline_seconds, const std::function<bool()>& cancelled) {
  ProcessOptions options;
  options.deadline = std::chrono::seconds(deadline_seconds);
  options.cancelled = cancelled;
  ProcessResult r = run_process(program, arguments, options);
  // Part of an output is no answer to parse.
  if (r.read_failed) r.output.clear();
  return r;
}

StartResult start_detached(const std::string& program, const std::vector<std::string>& arguments,
                           const DetachedStart& setup) {
  SpawnPlan plan;
  plan.input = kNullDevice;
  plan.output = setup.output_fd >= 0 ? setup.output_fd : kNullDevice;
  plan.errors = setup.error_fd >= 0 ? setup.error_fd : kNullDevice;
  plan.new_session = setup.new_session;
  plan.new_group = setup.process_group;
  plan.close_others = setup.close_other_descriptors;
  plan.die_with_starter = setup.die_with_starter;
  plan.working_folder = &setup.working_folder;
  plan.environment = &setup.environment;
  StartResult result;
  pid_t pid = -1;
  result.error = spawn_child(program, arguments, plan, &pid);
  if (result.error == 0) result.pid = pid;
  return result;
}

}  // namespace qorvane
