// node-manager save and delete of one node, and chain enable and disable, in
// a store of 40,000 subscription nodes and 200 own nodes, with the core's
// check timed apart from the helper's own work. Goals: the helper's own work
// under 1 s on one core; peak memory under 10 times the provider files' size.
//
//   node_manager_bench          the figures (medians of 5 rounds)
//   node_manager_bench HOME     only prepares HOME (for timing the program from outside)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "bench/child_usage.h"
#include "bench/node_home.h"
#include "bench/timing.h"
#include "helper/memory.h"
#include "helper/commands/chain.h"
#include "helper/commands/node_manager.h"
#include "support/temp_dir.h"

namespace {

using namespace qorvane;
using Clock = std::chrono::steady_clock;
using bench::cpu_seconds;
using bench::median;

constexpr int kSubscriptionNodes = 40'000;
constexpr int kOwnNodes = 200;
constexpr int kRounds = 5;

const std::string kBundle = QORVANE_BUNDLE_CONTENTS;

void prepare(const std::string& home) {
  bench::prepare_node_home(home, kSubscriptionNodes, kOwnNodes);
  std::filesystem::remove(home + "/mihomo");
  std::filesystem::create_symlink(kBundle + "/MacOS/mihomo", home + "/mihomo");
}

struct Round {
  double wall = 0;   // the whole action
  double check = 0;  // the core's check inside it
  double cpu = 0;    // this process's processor time (the check runs in a child)
};

template <class Action>
Round timed(Action action, double& check_seconds) {
  check_seconds = 0;
  double cpu = cpu_seconds();
  auto start = Clock::now();
  action();
  Round round;
  round.wall = std::chrono::duration<double>(Clock::now() - start).count();
  round.cpu = cpu_seconds() - cpu;
  round.check = check_seconds;
  return round;
}

// Peak resident memory (KiB) of one helper run, the core replaced by one that exits at once.
long helper_peak_kib(const std::vector<std::string>& words, const std::string& input_file) {
  bench::ChildUsage run = bench::run_child(kBundle + "/MacOS/qorvane-helper", words, input_file);
  return run.ok ? run.peak_kib : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    prepare(argv[1]);
    return 0;
  }
  use_huge_page_heap();  // as qorvane-helper lays out its heap
  testing::TempDir dir("node-manager-bench");
  const std::string home = dir.path();
  prepare(home);
  const double provider_bytes =
      static_cast<double>(std::filesystem::file_size(home + "/providers/subscription.yaml") +
                          std::filesystem::file_size(home + "/providers/nodes.yaml"));

  double check_seconds = 0;
  NodeOps ops = node_operations();
  ops.validate_nodes = [&](const std::string& h, std::string_view node_list_text) {
    auto start = Clock::now();
    Outcome r = validate_node_list(h, node_list_text);
    check_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  };
  ops.core_is_running = [](const std::string&) { return false; };

  ChainOps chain_ops = chain_operations();
  chain_ops.validate_with_core = [&](const std::string& h, const std::string& config_text) {
    auto start = Clock::now();
    Outcome r = validate_with_core(h, config_text);
    check_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  };
  chain_ops.core_is_running = [](const std::string&) { return false; };
  // The template's rules name rule data, which the core's check loads.
  for (const char* name : {"config.template.yaml", "geoip.dat", "geosite.dat", "country.mmdb"}) {
    std::string target = std::string(name) == "config.template.yaml" ? "config.yaml" : name;
    testing::write_file(home + "/" + target,
                        testing::read_file(kBundle + "/Resources/runtime/" + name).value(), 0600);
  }

  const std::string new_node = to_json_text(bench::own_node("bench new", 20000));
  std::vector<Round> saves, deletes, chain_on, chain_off;
  int failed = 0;  // a failed action ends early: its figures say nothing
  for (int i = 0; i < kRounds; ++i) {
    saves.push_back(timed(
        [&] {
          if (!save_node(home, "", new_node, ops).ok()) ++failed, std::fprintf(stderr, "save failed\n");
        },
        check_seconds));
    deletes.push_back(timed(
        [&] {
          if (!delete_node(home, "bench new", ops).ok()) ++failed, std::fprintf(stderr, "delete failed\n");
        },
        check_seconds));
    chain_on.push_back(timed(
        [&] {
          if (!set_chain(home, ChainSwitch::on, "own 0", "own 1", chain_ops).ok())
            ++failed, std::fprintf(stderr, "chain enable failed\n");
        },
        check_seconds));
    chain_off.push_back(timed(
        [&] {
          if (!set_chain(home, ChainSwitch::off, "own 0", "own 1", chain_ops).ok())
            ++failed, std::fprintf(stderr, "chain disable failed\n");
        },
        check_seconds));
  }

  // Peak memory of the helper program itself: a core that passes every check at once.
  std::filesystem::remove(home + "/mihomo");
  testing::write_file(home + "/mihomo", "#!/bin/sh\nexit 0\n", 0755);
  const std::string new_node_file = dir.file("new-node.json");
  testing::write_file(new_node_file, new_node);
  long save_kib = helper_peak_kib({"node-manager", "save", "--home", home}, new_node_file);
  long delete_kib =
      helper_peak_kib({"node-manager", "delete", "--name", "bench new", "--home", home}, "");
  long chain_on_kib = helper_peak_kib(
      {"chain", "enable", "--entry", "own 0", "--exit", "own 1", "--home", home}, "");
  long chain_off_kib = helper_peak_kib(
      {"chain", "disable", "--entry", "own 0", "--exit", "own 1", "--home", home}, "");

  std::printf("store: %d subscription + %d own nodes, provider files %.1f MiB\n",
              kSubscriptionNodes, kOwnNodes, provider_bytes / (1 << 20));
  int status = 0;
  if (failed > 0) {
    std::printf("%d actions failed (a core check over its limit?); the figures do not count\n", failed);
    status = 1;
  }
  for (const auto& [name, rounds, kib] :
       {std::tuple{"save", &saves, save_kib}, std::tuple{"delete", &deletes, delete_kib},
        std::tuple{"chain on", &chain_on, chain_on_kib},
        std::tuple{"chain off", &chain_off, chain_off_kib}}) {
    std::vector<double> own_wall, own_cpu, check;
    for (const Round& r : *rounds) {
      own_wall.push_back(r.wall - r.check);
      own_cpu.push_back(r.cpu);
      check.push_back(r.check);
    }
    double peak_ratio = kib * 1024.0 / provider_bytes;
    bool ok = median(own_cpu) < 1.0 && kib > 0 && peak_ratio < 10.0;
    status |= ok ? 0 : 1;
    std::printf(
        "%-9s own work %.3f s wall, %.3f s cpu | core check %.3f s | helper peak %.1f MiB = %.2f x "
        "provider files%s\n",
        name, median(own_wall), median(own_cpu), median(check), kib / 1024.0, peak_ratio,
        ok ? "" : "  (over a goal)");
  }
  return status;
}
