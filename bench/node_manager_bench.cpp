// node-manager save and delete of one node in a store of 40,000 subscription
// nodes and 200 own nodes, with the core's check timed apart from the
// helper's own work. Goals: the helper's own work under 1 s on one core;
// peak memory under 10 times the provider files' size.
//
//   node_manager_bench          the figures (medians of 5 rounds)
//   node_manager_bench HOME     only prepares HOME (for timing the program from outside)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "bench/timing.h"
#include "helper/commands/node_manager.h"
#include "model/node_store.h"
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

JsonValue text(std::string s) {
  return json_string(std::move(s));
}

JsonValue subscription_node(int i) {
  std::string n = std::to_string(i);
  JsonValue node = JsonValue::object();
  node.set("name", text("🇭🇰 香港 " + n));
  node.set("type", text("vmess"));
  node.set("server", text("hk" + n + ".example.net"));
  node.set("port", JsonValue::unsigned_integer(443));
  node.set("uuid", text("0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f"));
  node.set("alterId", JsonValue::unsigned_integer(0));
  node.set("cipher", text("auto"));
  node.set("udp", JsonValue::boolean(true));
  node.set("tls", JsonValue::boolean(true));
  node.set("servername", text("hk.example.net"));
  node.set("network", text("ws"));
  JsonValue ws = JsonValue::object();
  ws.set("path", text("/ray"));
  JsonValue headers = JsonValue::object();
  headers.set("Host", text("cdn.example.net"));
  ws.set("headers", std::move(headers));
  node.set("ws-opts", std::move(ws));
  return node;
}

JsonValue own_node(const std::string& name, int port) {
  JsonValue node = JsonValue::object();
  node.set("name", text(name));
  node.set("type", text("ss"));
  node.set("server", text("own.example.net"));
  node.set("port", JsonValue::unsigned_integer(static_cast<uint64_t>(port)));
  node.set("cipher", text("aes-256-gcm"));
  node.set("password", text("secret"));
  return node;
}

void prepare(const std::string& home) {
  std::filesystem::create_directories(home + "/providers");
  JsonArray subscription;
  for (int i = 0; i < kSubscriptionNodes; ++i) subscription.push_back(subscription_node(i));
  CustomNodes custom;
  for (int i = 0; i < kOwnNodes; ++i)
    custom.added.push_back(own_node("own " + std::to_string(i), 10000 + i));
  testing::write_file(home + "/providers/subscription.yaml", node_list_proxies(subscription), 0600);
  testing::write_file(home + "/providers/nodes.yaml",
                      node_list_proxies(merge_node_lists(subscription, custom).nodes), 0600);
  testing::write_file(home + "/custom-nodes.json", custom_nodes_text(custom), 0600);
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
long helper_peak_kib(const std::vector<std::string>& words, const std::string& input) {
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> argv;
    std::string program = kBundle + "/MacOS/qorvane-helper";
    argv.push_back(program.data());
    std::vector<std::string> copy = words;
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    prepare(argv[1]);
    return 0;
  }
  testing::TempDir dir("node-manager-bench");
  const std::string home = dir.path();
  prepare(home);
  const double provider_bytes =
      static_cast<double>(std::filesystem::file_size(home + "/providers/subscription.yaml") +
                          std::filesystem::file_size(home + "/providers/nodes.yaml"));

  double check_seconds = 0;
  NodeOps ops = node_operations();
  ops.validate_nodes = [&](const std::string& h, const JsonArray& nodes) {
    auto start = Clock::now();
    Outcome r = validate_nodes(h, nodes);
    check_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  };
  ops.core_is_running = [](const std::string&) { return false; };

  const std::string new_node = to_json_text(own_node("bench new", 20000));
  std::vector<Round> saves, deletes;
  for (int i = 0; i < kRounds; ++i) {
    saves.push_back(timed(
        [&] {
          if (!save_node(home, "", new_node, ops).ok()) std::fprintf(stderr, "save failed\n");
        },
        check_seconds));
    deletes.push_back(timed(
        [&] {
          if (!delete_node(home, "bench new", ops).ok()) std::fprintf(stderr, "delete failed\n");
        },
        check_seconds));
  }

  // Peak memory of the helper program itself: a core that passes every check at once.
  std::filesystem::remove(home + "/mihomo");
  testing::write_file(home + "/mihomo", "#!/bin/sh\nexit 0\n", 0755);
  long save_kib = helper_peak_kib({"node-manager", "save", "--home", home}, new_node);
  long delete_kib =
      helper_peak_kib({"node-manager", "delete", "--name", "bench new", "--home", home}, "");

  std::printf("store: %d subscription + %d own nodes, provider files %.1f MiB\n",
              kSubscriptionNodes, kOwnNodes, provider_bytes / (1 << 20));
  int status = 0;
  for (const auto& [name, rounds, kib] :
       {std::tuple{"save", &saves, save_kib}, std::tuple{"delete", &deletes, delete_kib}}) {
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
        "%-6s own work %.3f s wall, %.3f s cpu | core check %.3f s | helper peak %.1f MiB = %.2f x "
        "provider files%s\n",
        name, median(own_wall), median(own_cpu), median(check), kib / 1024.0, peak_ratio,
        ok ? "" : "  (over a goal)");
  }
  return status;
}
