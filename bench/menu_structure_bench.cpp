// Start to a built menu: wall time of `Qorvane --menu-structure` (the
// application object made offscreen, the status menu built, printed as JSON)
// against the bare start of a Qt application that prints one line. Goal: at
// most 1.5x. Both run in a fresh runtime folder and settings folder.
//
//   menu_structure_bench        both, median of 21 runs each, and the ratio
//   menu_structure_bench bare   the bare Qt application itself
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "support/temp_dir.h"

namespace {

using namespace qorvane;

constexpr int kRuns = 21;

int bare(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  std::puts("ready");
  return 0;
}

// One run: spawned with its output to /dev/null and waited for directly, so
// that nothing but the program's own start and work is timed.
double timedRun(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = bench::Clock::now();
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", program.c_str());
    std::exit(1);
  }
  double elapsed = bench::ms(bench::Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  return elapsed;
}

double medianRun(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) times.push_back(timedRun(program, arguments));
  return bench::median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "bare") return bare(argc, argv);
  testing::TempDir folder{"menu-bench"};
  ::setenv("MIHOMO_HOME", folder.file("home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", folder.mkdir("config").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  double menu =
      medianRun(std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/Qorvane", {"--menu-structure"});
  double qt = medianRun(std::filesystem::read_symlink("/proc/self/exe"), {"bare"});
  std::printf("--menu-structure %.1f ms, bare Qt start %.1f ms, ratio %.2f\n", menu, qt, menu / qt);
  return 0;
}
