// Start to a built menu: wall time of `Qorvane --menu-structure` (the
// application object made offscreen, the status menu built, printed as JSON)
// against the bare start of a Qt application that prints one line. Goal: at
// most 1.5x. Both run in a fresh runtime folder and settings folder.
//
//   menu_structure_bench        both, median of 21 runs each, and the ratio
//   menu_structure_bench bare   the bare Qt application itself
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "support/run_program.h"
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

double medianRun(const std::string& program, const std::vector<std::string>& arguments,
                 const testing::RunOptions& options) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto start = bench::Clock::now();
    testing::ProgramResult run = testing::run_program(program, arguments, options);
    times.push_back(bench::ms(bench::Clock::now() - start));
    if (!run.ok()) {
      std::fprintf(stderr, "%s failed: %s\n", program.c_str(), run.describe().c_str());
      std::exit(1);
    }
  }
  return bench::median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "bare") return bare(argc, argv);
  testing::TempDir folder{"menu-bench"};
  testing::RunOptions options;
  options.env = {{"MIHOMO_HOME", folder.file("home")},
                 {"XDG_CONFIG_HOME", folder.mkdir("config")},
                 {"QT_QPA_PLATFORM", "offscreen"}};
  double menu = medianRun(std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/Qorvane",
                          {"--menu-structure"}, options);
  double qt = medianRun(std::filesystem::read_symlink("/proc/self/exe"), {"bare"}, options);
  std::printf("--menu-structure %.1f ms, bare Qt start %.1f ms, ratio %.2f\n", menu, qt, menu / qt);
  return 0;
}
