// subscription update of a 16 MiB Clash body (about 40,000 nodes) served
// from loopback, with the running stand-in core restarted through
// mihomoctl.sh. The download (curl), the core's check, the service stop and
// start and the wait for the core's node list are timed apart from the
// helper's own work (parsing, provider files, backups, writes). Goal: the
// helper's own work under 1 s of processor time.
//
//   subscription_update_bench        the figures (medians of 3 rounds)
//   subscription_update_bench HOME   only prepares HOME for timing the program
//       from outside: HOME/body.yaml to serve, and a core whose check passes
//       at once, so `subscription fetch` is the helper's own work and the
//       download
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "helper/commands/subscription.h"
#include "helper/memory.h"
#include "model/subscription_body.h"
#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using namespace qorvane;
using Clock = std::chrono::steady_clock;
using bench::cpu_seconds;
using bench::median;

constexpr int kRounds = 3;
const std::string kBundle = QORVANE_BUNDLE_CONTENTS;
const std::string kSecret = "bench-secret";

// Nodes of the kind a large provider serves, until the body reaches 16 MiB.
std::string clash_body() {
  std::string body = "mixed-port: 7890\nmode: rule\nproxies:\n";
  for (size_t i = 0;; ++i) {
    std::string n = std::to_string(i);
    std::string node =
        "  - name: \"🇭🇰 香港 " + n + "\"\n    type: vmess\n    server: hk" + n +
        ".example.net\n    port: 443\n    uuid: 0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f\n"
        "    alterId: 0\n    cipher: auto\n    udp: true\n    tls: true\n"
        "    servername: hk.example.net\n    network: ws\n    ws-opts:\n"
        "      path: /ray\n      headers:\n        Host: cdn.example.net\n"
        "    skip-cert-verify: false\n    client-fingerprint: chrome\n"
        "    alpn: [h2, http/1.1]\n";
    if (body.size() + node.size() > kSubscriptionByteLimit) break;
    body += node;
  }
  return body;
}

std::string config_text(uint16_t controller, uint16_t mixed) {
  return "mixed-port: " + std::to_string(mixed) +
         "\nexternal-controller: 127.0.0.1:" + std::to_string(controller) +
         "\nsecret: \"__API_SECRET__\"\nmode: rule\nlog-level: warning\n"
         "proxy-providers:\n  nodes:\n    type: file\n    path: ./providers/nodes.yaml\n"
         "proxy-groups:\n  - name: \"PROXY\"\n    type: \"select\"\n    use: [\"nodes\"]\n"
         "rules:\n  - MATCH,PROXY\n";
}

void prepare(const std::string& home, uint16_t controller, uint16_t mixed) {
  namespace fs = std::filesystem;
  fs::create_directories(home + "/providers");
  fs::create_symlink(kBundle + "/MacOS/mihomo", home + "/mihomo");
  fs::create_symlink(kBundle + "/MacOS/qorvane-helper", home + "/qorvane-helper");
  testing::write_file(home + "/mihomoctl.sh",
                      testing::read_file(kBundle + "/Resources/runtime/mihomoctl.sh").value(),
                      0755);
  testing::write_file(home + "/.api-secret", kSecret + "\n", 0600);
  testing::write_file(home + "/config.yaml", config_text(controller, mixed), 0600);
  testing::write_file(home + "/providers/nodes.yaml",
                      "proxies:\n  - {name: old, type: ss, server: 127.0.0.1, port: 1, cipher: "
                      "aes-128-gcm, password: x}\n",
                      0600);
}

// Seconds spent in each outside step of one round.
struct Steps {
  double download = 0, check = 0, service = 0, node_list = 0;
  double outside() const { return download + check + service + node_list; }
};

// Runs action with standard output on the null device: the command's
// progress lines do not go between the figures.
template <class Action>
auto quietly(Action action) {
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  auto result = action();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string home = argv[1];
    prepare(home, 9090, 7890);
    std::filesystem::remove(home + "/mihomo");
    testing::write_file(home + "/mihomo", "#!/bin/sh\nexit 0\n", 0755);
    testing::write_file(home + "/body.yaml", clash_body());
    return 0;
  }
  use_huge_page_heap();  // as qorvane-helper lays out its heap
  testing::IsolatedEnv env;
  const std::string home = env.runtime();
  uint16_t controller = testing::free_loopback_port(), mixed = 0;
  do mixed = testing::free_loopback_port();
  while (mixed == controller);
  prepare(home, controller, mixed);
  env.env().set("MIHOMO_API", "127.0.0.1:" + std::to_string(controller));
  env.env().set("QORVANE_LANG", "en");

  const std::string body = clash_body();
  testing::TestServer server;
  server.on("/sub", testing::ScriptedAnswer::text(body));
  server.start();

  Steps steps;
  FetchOptions fetch;
  fetch.run = [&steps](const std::string& program, const std::vector<std::string>& arguments,
                       unsigned deadline, const std::function<bool()>& cancelled) {
    auto start = Clock::now();
    RunOutcome run = run_with_deadline(program, arguments, deadline, cancelled);
    steps.download += testing::seconds_since(start);
    return run;
  };
  fetch.check_nodes = [&steps](const std::string& h, std::string_view node_list_text) {
    auto start = Clock::now();
    Outcome checked = validate_node_list(h, node_list_text);
    steps.check += testing::seconds_since(start);
    return checked;
  };
  SubscriptionOps ops = subscription_command_operations(home, fetch);
  auto service = ops.run_service_script;
  ops.run_service_script = [&steps, service](const std::string& action,
                                             const runtime::WriterLock* held) {
    auto start = Clock::now();
    Outcome done = service(action, held);
    steps.service += testing::seconds_since(start);
    return done;
  };
  auto wait = ops.wait_for_node_list;
  ops.wait_for_node_list = [&steps, wait](const JsonArray& nodes) {
    auto start = Clock::now();
    Outcome loaded = wait(nodes);
    steps.node_list += testing::seconds_since(start);
    return loaded;
  };

  // The service runs before every round, as it does for a user.
  if (!ops.run_service_script("start", nullptr)) {
    std::fprintf(stderr, "the core did not start\n");
    return 1;
  }
  std::vector<double> own_wall, own_cpu, download, check, service_times, node_list;
  size_t nodes = 0;
  int status = 0;
  for (int round = 0; round < kRounds; ++round) {
    steps = Steps{};
    double cpu = cpu_seconds();
    auto start = Clock::now();
    Outcome done = quietly(
        [&] { return subscription_command(ops, SubscriptionAction::update, server.url("/sub")); });
    double wall = testing::seconds_since(start);
    if (!done) {
      std::fprintf(stderr, "update failed: %s\n", done.error().c_str());
      status = 1;
      break;
    }
    own_wall.push_back(wall - steps.outside());
    // Children (curl, the core, the scripts) do not count in this process's time.
    own_cpu.push_back(cpu_seconds() - cpu);
    download.push_back(steps.download);
    check.push_back(steps.check);
    service_times.push_back(steps.service);
    node_list.push_back(steps.node_list);
  }
  if (status == 0) {
    auto parsed = parse_subscription(body);
    nodes = parsed ? parsed->nodes.size() : 0;
    bool ok = median(own_cpu) < 1.0;
    std::printf("body %.2f MiB, %zu nodes, medians of %d rounds\n",
                static_cast<double>(body.size()) / (1 << 20), nodes, kRounds);
    std::printf("helper own work  %.3f s wall, %.3f s cpu%s\n", median(own_wall), median(own_cpu),
                ok ? "" : "  (over the 1 s goal)");
    std::printf(
        "download (curl)  %.3f s\ncore check       %.3f s\nservice stop+start %.3f s\n"
        "core node list   %.3f s\n",
        median(download), median(check), median(service_times), median(node_list));
    status = ok ? 0 : 1;
  }
  (void)ops.run_service_script("stop", nullptr);
  return status;
}
