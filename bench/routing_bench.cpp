// The routing rules' costs, medians of in-process timings:
//   routing_bench parse N    parse a config.yaml with N custom rules (goal: 20,000 under 50 ms)
//   routing_bench render N   render that state again (goal: 20,000 under 50 ms)
//   routing_bench save N     saves of N custom rules to the running bundled core, in a private
//                            network namespace; the store's own work is the whole save less the
//                            core's check and the controller requests (goal: whole at most 1.2x
//                            those)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QorvaneUI/RoutingRules/CoreRequests.h"
#include "QorvaneUI/RoutingRules/RoutingStore.h"
#include "base/environment.h"
#include "support/bundled_core.h"
#include "support/netns.h"
#include "support/run_program.h"
#include "bench/bench_timing.h"
#include "support/temp_dir.h"

namespace {

using namespace qorvane;
using namespace qorvane::ui;
using qorvane::bench::Clock;
using qorvane::bench::median;
using qorvane::bench::ms;

std::string config(size_t rules, const std::string& policy) {
  std::string text =
      "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\nsecret: __API_SECRET__\nmode: rule\n"
      "log-level: warning\ngeodata-mode: true\nallow-lan: false\n"
      "proxies:\n  - {name: node-a, type: http, server: 127.0.0.1, port: 1}\n"
      "proxy-groups:\n  - {name: PROXY, type: select, proxies: [node-a, DIRECT]}\n"
      "  - {name: 手动选择, type: select, proxies: [node-a, DIRECT]}\n"
      "rules:\n  - GEOSITE,private,DIRECT\n  - GEOIP,private,DIRECT,no-resolve\n";
  for (size_t i = 0; i < rules; ++i) {
    switch (i % 3) {
      case 0:
        text += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.com," + policy + "\n";
        break;
      case 1:
        text += "  - 'DOMAIN,www" + std::to_string(i) + ".example.com,REJECT' # blocked\n";
        break;
      default:
        text += "  - IP-CIDR,10." + std::to_string(i / 65536 % 256) + "." +
                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                "/32,DIRECT,no-resolve\n";
    }
  }
  return text +
         "  - GEOSITE,cn,DIRECT\n  - GEOIP,CN,DIRECT\n  - MATCH,PROXY\ndns:\n  enable: false\n";
}

// Runs 21 rounds of parse then render on the same text. Only the parse interval or only the render
// interval is kept, depending on the mode.
int parseAndRender(bool render, size_t rules) {
  std::string text = config(rules, "PROXY");
  std::vector<double> times;
  for (int round = 0; round < 21; ++round) {
    auto start = Clock::now();
    auto document = parseRoutingDocument(text);
    auto parsed = Clock::now();
    if (!document) return 1;
    std::string out = document->render(document->state);
    auto rendered = Clock::now();
    // Output shorter than half the input is taken as a failed render, and the run returns 1.
    if (out.size() < text.size() / 2) return 1;
    times.push_back(ms(render ? rendered - parsed : parsed - start));
  }
  std::printf("%s of %zu rules: median %.2f ms\n", render ? "render" : "parse", rules,
              median(times));
  return 0;
}

// Prepares a runtime folder whose config.yaml keeps the secret placeholder. A copy with the secret
// filled in becomes .run-config.yaml, and the bundled core is started on that copy.
int save(size_t rules) {
  testing::TempDir home("routing-bench");
  // The runtime directory of this process (the command runner works in it).
  ::setenv("MIHOMO_HOME", home.path().c_str(), 1);
  testing::prepare_core_home(home.path());
  home.write(".api-secret", "bench-secret");
  std::string first = config(rules, "PROXY");
  home.write("config.yaml", first, 0600);
  std::string run = first;
  // 14 is the length of "__API_SECRET__". Only its first occurrence is replaced, which is the
  // single one that config writes.
  run.replace(run.find("__API_SECRET__"), 14, "bench-secret");
  home.write(".run-config.yaml", run, 0600);

  testing::RunningCore core(home.path(), home.file(".run-config.yaml"), home.file("mihomo.log"),
                            testing::kControllerPort);

  CoreOptions options;
  options.home = home.path();
  Clock::duration checking{}, requesting{};
  // The check and apply callbacks wrap the real calls and add their time into checking and
  // requesting, so the store's own work is the whole save less these two. The third callback
  // always answers true.
  RoutingStore store(
      home.path(),
      [&](const std::string& file) {
        auto start = Clock::now();
        auto r = checkConfigWithCore(file, options);
        checking += Clock::now() - start;
        return r;
      },
      [&](const std::string& file, const RoutingState& state) {
        auto start = Clock::now();
        auto r = applyConfigToCore(file, state, options);
        requesting += Clock::now() - start;
        return r;
      },
      [] { return true; });

  std::vector<double> whole, core_side, own;
  std::string source = first;
  int status = 0;
  // Each round flips the fallback between DIRECT and PROXY and toggles blockAds, so every save
  // changes the state. Round 0 is DIRECT with ads blocked. The saved text becomes the source that
  // the next round parses.
  for (int round = 0; round < 7; ++round) {
    auto document = parseRoutingDocument(source);
    RoutingState state = document->state;
    state.fallback = round % 2 ? "PROXY" : "DIRECT";
    state.blockAds = round % 2 == 0;
    // Resets the core-side times so that each round counts only its own.
    checking = requesting = {};
    auto start = Clock::now();
    auto saved = store.save(state, source);
    auto total = Clock::now() - start;
    // A failed save, or one not applied, stops the rounds and returns 1 without printing any
    // figures.
    if (!saved || !saved->applied) {
      std::fprintf(stderr, "save failed: %s\n",
                   saved ? "not applied" : saved.error().message.c_str());
      status = 1;
      break;
    }
    source = saved->text;
    whole.push_back(ms(total));
    core_side.push_back(ms(checking + requesting));
    own.push_back(ms(total - checking - requesting));
  }
  if (status != 0) return status;
  // The ratio is the median of whole saves over the median of core-side time, not the median of
  // per-round ratios.
  std::printf(
      "save of %zu rules: whole %.1f ms, core check + requests %.1f ms, store's own work %.1f ms, "
      "ratio %.3f (medians of %zu)\n",
      rules, median(whole), median(core_side), median(own), median(whole) / median(core_side),
      whole.size());
  return 0;
}

}  // namespace

// Exactly two arguments are needed. The rule count comes from strtoul, so a non-numeric count
// becomes 0.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: routing_bench parse|render|save RULES\n");
    return 2;
  }
  std::string what = argv[1];
  size_t rules = std::strtoul(argv[2], nullptr, 10);
  if (what == "parse" || what == "render") return parseAndRender(what == "render", rules);
  if (what != "save") return 2;
  // The controller and proxy ports are fixed: run in a network namespace of our own.
  if (!testing::in_private_netns() && !environment_value("QORVANE_BENCH_INNER")) {
    testing::RunOptions options;
    options.timeout = std::chrono::minutes(10);
    options.env = {{"QORVANE_BENCH_INNER", "1"}};
    auto inner =
        testing::run_in_private_netns(testing::self_executable(), {what, argv[2]}, options);
    std::fputs(inner.out.c_str(), stdout);
    std::fputs(inner.err.c_str(), stderr);
    return inner.exit_code;
  }
  return save(rules);
}
