// Ten node-manager saves in a row on a store of 40,000 subscription nodes and
// 200 own nodes, with the bundled core running, against the core's own
// check and reload of the same files. Each round runs one save (the helper
// program, as the application runs it), then the core's -t check of the
// file a save checks and a reload of the run configuration, so drift of the
// machine hits all three alike. Goals: every save applied; each save within
// 1.3 times the core's check plus reload of its round.
//
//   node_save_bench [--nodes N] [--saves S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/child_usage.h"
#include "bench/node_home.h"
#include "bench/timing.h"
#include "helper/core_control.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using namespace qorvane;
using Clock = std::chrono::steady_clock;

const std::string kBundle = QORVANE_BUNDLE_CONTENTS;
constexpr int kOwnNodes = 200;
const std::string kSecret = "bench-secret";

std::string config_text(uint16_t controller) {
  return "mixed-port: 0\nexternal-controller: 127.0.0.1:" + std::to_string(controller) +
         "\nsecret: \"__API_SECRET__\"\nmode: rule\nlog-level: warning\n"
         "proxy-providers:\n  nodes:\n    type: file\n    path: ./providers/nodes.yaml\n"
         "proxy-groups:\n  - name: \"PROXY\"\n    type: \"select\"\n    use: [\"nodes\"]\n"
         "rules:\n  - MATCH,PROXY\n";
}

// The store, the file a save of it checks (kept by a core that only copies
// it), then the runtime folder around them. Run in a child, so that this
// process stays small.
bool prepare(const std::string& home, int nodes, uint16_t controller, const std::string& check_file) {
  namespace fs = std::filesystem;
  JsonArray list = bench::prepare_node_home(home, nodes, kOwnNodes);
  if (!bench::capture_check_file(home, list, check_file)) return false;
  fs::create_symlink(kBundle + "/MacOS/mihomo", home + "/mihomo");
  fs::create_symlink(kBundle + "/MacOS/qorvane-helper", home + "/qorvane-helper");
  testing::write_file(home + "/mihomoctl.sh",
                      testing::read_file(kBundle + "/Resources/runtime/mihomoctl.sh").value(), 0755);
  testing::write_file(home + "/.api-secret", kSecret + "\n", 0600);
  testing::write_file(home + "/config.yaml", config_text(controller), 0600);
  return true;
}

testing::ProgramResult service(const std::string& home, const std::string& action) {
  testing::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  return testing::run_program("/bin/bash", {home + "/mihomoctl.sh", action}, options);
}

std::string own_node_json(int port) {
  return to_json_text(bench::own_node("bench new", port));
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 40'000, saves = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--nodes") nodes = std::atoi(argv[i + 1]);
    else if (flag == "--saves") saves = std::atoi(argv[i + 1]);
  }
  if (argc % 2 != 1 || nodes <= 0 || saves <= 0) {
    std::fprintf(stderr, "usage: node_save_bench [--nodes N] [--saves S]\n");
    return 2;
  }
  testing::IsolatedEnv env;
  const std::string home = env.runtime();
  const std::string check_file = env.root().file("node-check.yaml");
  const uint16_t controller = testing::free_loopback_port();
  env.env().set("MIHOMO_API", "127.0.0.1:" + std::to_string(controller));
  env.env().set("QORVANE_LANG", "en");
  if (!bench::run_in_child([&] { return prepare(home, nodes, controller, check_file); })) {
    std::fprintf(stderr, "could not prepare the runtime folder\n");
    return 1;
  }
  if (testing::ProgramResult started = service(home, "start"); !started.ok()) {
    std::fprintf(stderr, "the core did not start: %s\n", started.describe().c_str());
    return 1;
  }

  const std::string helper = kBundle + "/MacOS/qorvane-helper";
  const std::string core = home + "/mihomo";
  // The reload a save makes: the run configuration, then the provider's list.
  JsonArray listed;  // reload_run_config compares names only
  for (int i = 0; i < nodes; ++i) listed.push_back(bench::subscription_node(i));
  for (int i = 0; i < kOwnNodes; ++i) listed.push_back(bench::own_node("own " + std::to_string(i), 0));
  listed.push_back(bench::own_node("bench new", 0));

  int applied = 0, status = 0;
  std::vector<double> save_wall, check_wall, reload_wall, ratios;
  for (int round = 0; round < saves; ++round) {
    testing::RunOptions options;
    options.stdin_text = own_node_json(20000 + round);
    options.timeout = std::chrono::minutes(5);
    std::vector<std::string> words{"node-manager", "save", "--home", home};
    if (round > 0) words.insert(words.begin() + 2, {"--name", "bench new"});
    auto start = Clock::now();
    testing::ProgramResult saved = testing::run_program(helper, words, options);
    double save = testing::seconds_since(start);
    bool ok = saved.ok() && saved.out.find("\"applied\":true") != std::string::npos;
    applied += ok ? 1 : 0;
    if (!ok) std::fprintf(stderr, "save %d: %s", round + 1, saved.out.c_str());

    bench::ChildUsage check = bench::run_child(core, {"-t", "-d", home, "-f", check_file});
    start = Clock::now();
    Outcome reloaded = reload_run_config(home, listed, ReloadScope::node_list);
    double reload = testing::seconds_since(start);
    if (!check.ok || !reloaded) {
      std::fprintf(stderr, "the core's own check or reload failed\n");
      status = 1;
    }
    save_wall.push_back(save);
    check_wall.push_back(check.wall);
    reload_wall.push_back(reload);
    ratios.push_back(save / (check.wall + reload));
    std::printf("save %2d  %s  %6.2f s | core check %6.2f s + reload %6.2f s | ratio %.2f\n",
                round + 1, ok ? "applied    " : "NOT applied", save, check.wall, reload,
                ratios.back());
    std::fflush(stdout);
  }
  (void)service(home, "stop");

  double worst = *std::max_element(ratios.begin(), ratios.end());
  std::printf("store: %d subscription + %d own nodes; %d of %d saves applied\n", nodes, kOwnNodes,
              applied, saves);
  std::printf("medians: save %.2f s, core check %.2f s, reload %.2f s; save / (check + reload) "
              "median %.2f, worst %.2f (goal at most 1.30)\n",
              bench::median(save_wall), bench::median(check_wall), bench::median(reload_wall),
              bench::median(ratios), worst);
  bool ok = status == 0 && applied == saves && worst <= 1.3;
  if (!ok) std::printf("over a goal\n");
  return ok ? 0 : 1;
}
