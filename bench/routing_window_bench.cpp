// The routing rules window on N custom rules (default 20,000), offscreen:
//   construction to shown: the rules loaded, the window built, presented and
//   painted once (goal: under 300 ms);
//   scrolling: the table moved through all rows in 200 steps, each step
//   painted at once; median and slowest step (goal: no stall, every step
//   well under a 60 Hz frame).
// Prints medians of R rounds (default 9) in milliseconds.
#include <stdlib.h>

#include <QApplication>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "QorvaneUI/RoutingRules/RoutingWindowController.h"
#include "bench/bench_timing.h"
#include "support/temp_dir.h"

namespace {

using namespace qorvane;
using namespace qorvane::ui;
using qorvane::bench::Clock;
using qorvane::bench::median;
using qorvane::bench::ms;

// Builds the runtime config: a fixed header with one leading rule, then `rules` generated rules
// that cycle through four kinds by i % 4, then three closing rules, so the file holds rules + 4
// entries in all.
std::string config(size_t rules) {
  std::string text = "mixed-port: 7890\nmode: rule\nrules:\n  - GEOSITE,private,DIRECT\n";
  for (size_t i = 0; i < rules; ++i) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        text += "  - DOMAIN-SUFFIX,site" + n + ".example.com,PROXY\n";
        break;
      case 1:
        // This kind is written quoted and with a trailing YAML comment, so the list mixes that
        // form in with the plain entries.
        text += "  - 'DOMAIN,www" + n + ".example.com,REJECT' # blocked\n";
        break;
      case 2:
        text += "  - IP-CIDR,10." + std::to_string(i / 65536 % 256) + "." +
                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
                "/32,DIRECT,no-resolve\n";
        break;
      default:
        text += "  - PROCESS-NAME,app" + n + ",DIRECT\n";
    }
  }
  return text + "  - GEOSITE,cn,DIRECT\n  - GEOIP,CN,DIRECT\n  - MATCH,PROXY\n";
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::stoul(argv[1]) : 20000;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 9;
  testing::TempDir home("qorvane-routing-window-bench");
  ::setenv("XDG_CONFIG_HOME", home.mkdir("config").c_str(), 1);
  ::setenv("MIHOMO_HOME", home.mkdir("runtime").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The platform variable is read when the application object is constructed, so every setenv
  // above has to come first.
  QApplication application(argc, argv);
  // The config is written after the application exists but before the store is made; the store
  // reads it from the runtime directory.
  home.write("runtime/config.yaml", config(count));

  RoutingWindowController::Services services;
  services.coreRunning = [] { return false; };
  // The store is pointed at the runtime directory. Both write callbacks report success without
  // doing anything, and the last callback returns false.
  auto store = std::make_shared<RoutingStore>(
      home.file("runtime"), [](const std::string&) -> RoutingResult<void> { return {}; },
      [](const std::string&, const RoutingState&) -> RoutingResult<void> { return {}; },
      [] { return false; });

  // Each vector gets one entry per round; the printed figures are medians across the rounds.
  std::vector<double> shown, stepMedian, stepMax;
  for (int round = 0; round < rounds; ++round) {
    // The timed span covers create, present, one pass of the event loop and a forced repaint, so
    // the first full paint is counted.
    auto start = Clock::now();
    auto made = RoutingWindowController::create(store, services);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message.c_str());
      return 1;
    }
    auto window = *made;
    window->present();
    QCoreApplication::processEvents();
    window->window()->repaint();
    shown.push_back(ms(Clock::now() - start));

    // Events are processed after the switch so the table is laid out before its scroll bar's range
    // is read.
    window->tabs()->setCurrentWidget(window->customTab());
    QCoreApplication::processEvents();
    QScrollBar* bar = window->table()->verticalScrollBar();
    std::vector<double> steps;
    const int kSteps = 200;
    for (int i = 1; i <= kSteps; ++i) {
      auto before = Clock::now();
      // Step i moves to i/200 of the range, so step 200 reaches the maximum exactly. The product
      // is widened to long long so that maximum() * 200 cannot overflow int. For example, a
      // maximum of 600,000 gives 3,000 at step 1.
      bar->setValue(static_cast<int>(static_cast<long long>(bar->maximum()) * i / kSteps));
      // repaint paints at once rather than queuing an update, so each step's time includes the
      // painting.
      window->table()->viewport()->repaint();
      steps.push_back(ms(Clock::now() - before));
    }
    stepMedian.push_back(median(steps));
    stepMax.push_back(*std::max_element(steps.begin(), steps.end()));
    // Hiding the window ends the round; the next round builds a new window from the same store.
    window->window()->hide();
  }
  std::printf(
      "rules %zu: construction to shown %.1f ms; scroll step median %.2f ms, slowest %.2f ms\n",
      count, median(shown), median(stepMedian), median(stepMax));
  return 0;
}
