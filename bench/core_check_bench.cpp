// The bundled core on a large node store: its -t check of the file that a
// node save checks (the check head, every node of providers/nodes.yaml, the
// rule), against the helper's yaml-json on the same file, and its reload of
// that file and of a run configuration whose provider is providers/nodes.yaml
// over PUT /configs?force=true. Goals, on processor time: the check at most
// 1.5 times yaml-json with a peak at most 4 times the file's size; the reload
// at most 1.2 times the check. Ratios are medians of each round's ratio.
//
//   core_check_bench [--nodes N] [--rounds R] [--core PATH] [--prepare HOME]
//       N subscription nodes (default 40,000) and 200 own nodes; medians of
//       R rounds (default 5); PATH: another core to measure (default the
//       bundled one), e.g. a copy of an earlier build; with --prepare only
//       writes the store and HOME/node-check.yaml, for timing from outside:
//         /usr/bin/time -v mihomo -t -d HOME -f HOME/node-check.yaml
//         /usr/bin/time -v qorvane-helper yaml-json < HOME/node-check.yaml
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/child_usage.h"
#include "bench/node_home.h"
#include "bench/timing.h"
#include "net/http_client.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using namespace qorvane;
using bench::median;
using Clock = std::chrono::steady_clock;

constexpr int kOwnNodes = 200;
const std::string kBundle = QORVANE_BUNDLE_CONTENTS;
const std::string kSecret = "bench-secret";

struct Options {
  int nodes = 40'000;
  int rounds = 5;
  std::string core = kBundle + "/MacOS/mihomo";
  std::string prepare;  // only write the store into this folder
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--nodes") options.nodes = std::atoi(argv[i + 1]);
    else if (flag == "--rounds") options.rounds = std::atoi(argv[i + 1]);
    else if (flag == "--core") options.core = argv[i + 1];
    else if (flag == "--prepare") options.prepare = argv[i + 1];
    else return false;
  }
  return argc % 2 == 1 && options.nodes > 0 && options.rounds > 0;
}

// Processor seconds of a running process so far (all its threads).
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');  // the command name may hold spaces
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident memory of a running process (VmHWM), in KiB.
long process_peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// One PUT /configs?force=true of `path`; false unless the core took it.
bool reload(uint16_t port, pid_t core, const std::string& path, Timing& timing) {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/configs?force=true";
  request.headers = {{"Authorization", "Bearer " + kSecret}, {"Content-Type", "application/json"}};
  JsonValue body = JsonValue::object();
  body.set("path", json_string(path));
  request.body = to_json_text(body);
  net::HttpOptions options;
  options.total_timeout = std::chrono::minutes(10);
  double cpu = process_cpu(core);
  auto start = Clock::now();
  auto answer = net::http_request(request, options);
  timing.wall = testing::seconds_since(start);
  timing.cpu = process_cpu(core) - cpu;
  return answer.ok() && answer->status / 100 == 2;
}

std::string run_config(uint16_t port) {
  return "mixed-port: 0\nexternal-controller: 127.0.0.1:" + std::to_string(port) + "\nsecret: " + kSecret +
         "\nmode: rule\nlog-level: warning\n"
         "proxy-providers:\n  nodes:\n    type: file\n    path: ./providers/nodes.yaml\n"
         "proxy-groups:\n  - name: PROXY\n    type: select\n    use: [nodes]\nrules:\n  - MATCH,PROXY\n";
}

double mib(double bytes) { return bytes / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: core_check_bench [--nodes N] [--rounds R] [--core PATH] [--prepare HOME]\n");
    return 2;
  }
  testing::TempDir dir("core-check-bench");
  const std::string home = options.prepare.empty() ? dir.path() : options.prepare;
  const std::string check_file = home + "/node-check.yaml";
  bool prepared = bench::run_in_child([&] {
    JsonArray nodes = bench::prepare_node_home(home, options.nodes, kOwnNodes);
    return bench::capture_check_file(home, nodes, check_file);
  });
  if (!prepared) {
    std::fprintf(stderr, "could not write the check file\n");
    return 1;
  }
  if (!options.prepare.empty()) return 0;
  const double file_bytes = static_cast<double>(std::filesystem::file_size(check_file));
  const std::string helper = kBundle + "/MacOS/qorvane-helper";

  // A running core to reload; then each round runs the check, yaml-json
  // and the two reloads in turn, so drift of the machine hits all alike.
  const uint16_t port = testing::free_loopback_port();
  const std::string config = dir.write("config.yaml", run_config(port), 0600);
  testing::BackgroundProcess core(options.core, {"-d", home, "-f", config}, {}, dir.file("mihomo.log"));
  if (!testing::wait_for_port(port, std::chrono::minutes(10))) {
    std::fprintf(stderr, "the core did not start:\n%s\n", core.output().c_str());
    return 1;
  }
  std::vector<double> check_wall, check_cpu, check_kib, json_wall, json_cpu;
  std::vector<double> check_reload_wall, check_reload_cpu, run_reload_wall, run_reload_cpu;
  std::vector<double> to_json_ratios, reload_ratios;
  for (int r = 0; r < options.rounds; ++r) {
    bench::ChildUsage check = bench::run_child(options.core, {"-t", "-d", home, "-f", check_file});
    bench::ChildUsage json = bench::run_child(helper, {"yaml-json"}, check_file);
    if (!check.ok || !json.ok) {
      std::fprintf(stderr, "failed: core check exit %d, yaml-json exit %d\n", check.exit_code, json.exit_code);
      return 1;
    }
    Timing of_check, of_run;
    if (!reload(port, core.pid(), check_file, of_check) || !reload(port, core.pid(), config, of_run)) {
      std::fprintf(stderr, "a reload failed:\n%s\n", core.output().c_str());
      return 1;
    }
    check_wall.push_back(check.wall);
    check_cpu.push_back(check.cpu);
    check_kib.push_back(static_cast<double>(check.peak_kib));
    json_wall.push_back(json.wall);
    json_cpu.push_back(json.cpu);
    check_reload_wall.push_back(of_check.wall);
    check_reload_cpu.push_back(of_check.cpu);
    run_reload_wall.push_back(of_run.wall);
    run_reload_cpu.push_back(of_run.cpu);
    to_json_ratios.push_back(check.cpu / json.cpu);
    reload_ratios.push_back(of_check.cpu / check.cpu);
  }
  const long core_kib = process_peak_kib(core.pid());

  const double check_peak = median(check_kib) * 1024;
  const double to_json = median(to_json_ratios);
  const double peak_ratio = check_peak / file_bytes;
  const double reload_ratio = median(reload_ratios);
  std::printf("store: %d subscription + %d own nodes; check file %.1f MiB\n", options.nodes, kOwnNodes,
              mib(file_bytes));
  std::printf("core: %s\n", options.core.c_str());
  std::printf("medians of %d rounds:            wall s    cpu s\n", options.rounds);
  std::printf("  core -t check               %8.3f %8.3f   peak %.1f MiB\n", median(check_wall),
              median(check_cpu), mib(check_peak));
  std::printf("  helper yaml-json            %8.3f %8.3f\n", median(json_wall), median(json_cpu));
  std::printf("  core reload, the check file %8.3f %8.3f\n", median(check_reload_wall), median(check_reload_cpu));
  std::printf("  core reload, run config     %8.3f %8.3f   (provider providers/nodes.yaml)\n",
              median(run_reload_wall), median(run_reload_cpu));
  std::printf("  running core's peak after the reloads: %.1f MiB\n", core_kib / 1024.0);
  std::printf("ratios (processor time, median of the rounds' ratios):\n");
  std::printf("  check / yaml-json   %5.2f (goal at most 1.50; wall %.2f)\n", to_json,
              median(check_wall) / median(json_wall));
  std::printf("  check peak / file   %5.2f (goal at most 4.00)\n", peak_ratio);
  std::printf("  reload / check      %5.2f (goal at most 1.20; wall %.2f)\n", reload_ratio,
              median(check_reload_wall) / median(check_wall));
  bool ok = to_json <= 1.5 && peak_ratio <= 4.0 && reload_ratio <= 1.2;
  if (!ok) std::printf("over a goal\n");
  return ok ? 0 : 1;
}
