// One latency round's result for N names (default 40,000) merged into the
// probe rows and the Node Speed Test window reloaded, on the GUI thread, as
// the coordinator's change notice does it. Prints the median of the timed
// rounds in milliseconds. Goal: under 100 ms on one core.
#include <stdlib.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "QorvaneUI/NodeProbeWindow/NodeProbeCoordinator.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeWindowController.h"
#include "support/temp_dir.h"

namespace {

using namespace qorvane;
using namespace qorvane::ui;

// The same answer for every run.
class FixedBackend : public NodeProbeBackend {
 public:
  // Every run returns the same parsed answer, whatever names it is asked for. Its fingerprint "A"
  // equals the "fingerprint" field that answerText writes.
  explicit FixedBackend(JsonValue answer) : answer_(std::move(answer)) {}
  ProbeRunResult run(const std::vector<std::string>&) override { return answer_; }
  std::string fingerprint() override { return "A"; }
  void stop() override {}

 private:
  JsonValue answer_;
};

// Builds one answer for count names, each quoted once and reused as a key under "certificates". A
// name looks like "节点 8 · hk-8". The delay is 0 for every seventh i and 40 + i % 400 otherwise, so
// i = 8 gives 48 and i = 7 gives 0. days_left cycles through i % 90.
std::string answerText(size_t count) {
  std::string names, results, certificates;
  for (size_t i = 0; i < count; ++i) {
    std::string name = quote_json_string("节点 " + std::to_string(i) + " · hk-" + std::to_string(i));
    names += (i ? "," : "") + name;
    results += std::string(i ? "," : "") + "{\"name\":" + name +
               ",\"delay\":" + std::to_string(i % 7 == 0 ? 0 : 40 + i % 400) +
               ",\"error\":\"\"}";
    certificates += std::string(i ? "," : "") + name +
                    ":{\"state\":\"valid\",\"not_before\":1700000000,\"not_after\":1730000000,"
                    "\"days_left\":" + std::to_string(i % 90) +
                    ",\"trusted\":true,\"checked_at\":1718000000}";
  }
  return "{\"names\":[" + names + "],\"labels\":{},\"chain\":{\"enabled\":false},"
         "\"paused\":false,\"results\":[" + results + "],\"certificates\":{" + certificates +
         "},\"fingerprint\":\"A\"}";
}

}  // namespace

// The optional arguments are the name count (default 40000) and the number of timed rounds
// (default 9). One untimed first round is run on top of these.
int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::stoul(argv[1]) : 40000;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 9;
  qorvane::testing::TempDir home("qorvane-probe-bench");
  ::setenv("XDG_CONFIG_HOME", home.mkdir("config").c_str(), 1);
  ::setenv("MIHOMO_HOME", home.mkdir("runtime").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);

  auto parsed = parse_json(answerText(count));
  if (!parsed.ok()) return 1;
  std::deque<std::pair<std::shared_ptr<NodeProbeCoordinator>, ProbeWork>> jobs;
  std::deque<ProbeStep> posted;
  NodeProbeCoordinatorOptions options;
  // The timer factory hands back an empty pointer, so the coordinator receives no timer object.
  options.timer = [](std::chrono::milliseconds, std::function<void()>) {
    return std::unique_ptr<RepeatingTimer>();
  };
  // Jobs are queued instead of run on another thread. The loop below runs them itself, outside the
  // timed part.
  options.jobs = [&](std::shared_ptr<NodeProbeCoordinator> owner, ProbeWork work) {
    jobs.emplace_back(std::move(owner), std::move(work));
  };
  auto probes = NodeProbeCoordinator::create(
      std::make_shared<FixedBackend>(std::move(parsed).value()), std::move(options));
  NodeProbeWindowController window(probes);
  // A change notice reloads the window, so the timed drain of posted steps includes the window's
  // reload.
  probes->onChange = [&] { window.reload(); };
  window.show();
  // Focuses the middle name, for example "节点 20000 · hk-20000" for 40000 names.
  window.focus("节点 " + std::to_string(count / 2) + " · hk-" + std::to_string(count / 2));

  std::vector<double> times;
  for (int round = 0; round <= rounds; ++round) {
    // detect is expected to queue one job, which the next lines take from the front.
    probes->detect();
    auto [owner, work] = std::move(jobs.front());
    jobs.pop_front();
    // The job's own work runs untimed and only collects the steps it posts. The timed loop then
    // applies each step to the coordinator in order, as the GUI thread would.
    work([&](ProbeStep step) { posted.push_back(std::move(step)); });
    auto start = std::chrono::steady_clock::now();
    while (!posted.empty()) {
      posted.front()(*owner);
      posted.pop_front();
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    // The first round builds every row afresh; the rest merge into them.
    if (round == 0)
      std::printf("first round (fresh rows): %.1f ms\n", ms);
    else
      times.push_back(ms);
    // Lets queued Qt events run between rounds, outside the timing.
    QCoreApplication::processEvents();
  }
  // With 9 timed rounds, the median is the sorted value at index 4. A run with 0 rounds prints
  // only the first round.
  std::sort(times.begin(), times.end());
  if (!times.empty())
    std::printf("%zu names, round merged and window reloaded: median %.1f ms (min %.1f, max %.1f)\n",
                count, times[times.size() / 2], times.front(), times.back());
  // The exit status is 0 only when the coordinator ends with one row per name.
  return probes->rows().size() == count ? 0 : 1;
}
