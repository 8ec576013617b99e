// One run of a program as a child process, with what the kernel accounts
// for it (wait4): wall time, processor time and peak resident memory.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/timing.h"

namespace qorvane::bench {

struct ChildUsage {
  bool ok = false;     // exited by itself with status 0
  int exit_code = -1;  // -1 when it did not exit by itself
  double wall = 0;     // seconds from start to reaping
  double cpu = 0;      // user and system seconds of the child
  long peak_kib = 0;   // peak resident memory of the child
};

// Runs `program` with `args`, standard input from `input_file` (/dev/null
// when empty) and standard output and error thrown away. The kernel counts
// the resident memory the child had between fork and exec, a copy of this
// process's, in its peak: call it from a small process.
inline ChildUsage run_child(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input_file = "") {
  ChildUsage usage;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return usage;
  if (pid == 0) {
    int in = open(input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0) _exit(126);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    std::string path = program;
    argv.push_back(path.data());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return usage;
  usage.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  usage.cpu = cpu_seconds(ru);
  usage.peak_kib = ru.ru_maxrss;
  if (WIFEXITED(status)) usage.exit_code = WEXITSTATUS(status);
  usage.ok = usage.exit_code == 0;
  return usage;
}

// Runs `work` in a forked child and waits for it; true when it returned
// true. For building large inputs, so that the caller stays small: what a
// child is forked from counts in its peak.
inline bool run_in_child(const std::function<bool()>& work) {
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qorvane::bench
