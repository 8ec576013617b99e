// The node management window receiving a list of 40,000 nodes: the GUI
// thread's share (the picker filled, the selection and the read of the
// picked node started), the reply already read on the job's thread. Goal:
// under 300 ms.
//
//   node_picker_bench             the window's own way (median of 5 rounds, ms)
//   node_picker_bench add-items   one QComboBox::addItem per node, for comparison
#include <QApplication>
#include <QComboBox>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QorvaneUI/NodeManagerWindow/NodeManagerLogic.h"
#include "QorvaneUI/NodeManagerWindow/NodeManagerWindow.h"
#include "desktop/testing/RecordingDesktop.h"
#include "support/temp_dir.h"

namespace {

using namespace qorvane;
using Clock = std::chrono::steady_clock;

// The reply holds this many nodes, and windowRound expects the picker to hold exactly two entries
// more than this.
constexpr int kNodes = 40'000;
constexpr int kRounds = 5;

// Builds the text of a list reply, {"nodes":[...]}, with a comma before every entry but the first.
// Every 50th node (i = 0, 50, 100, …) gets origin "edited" and the rest get "subscription".
std::string listReply() {
  std::string text = R"({"nodes":[)";
  for (int i = 0; i < kNodes; ++i) {
    if (i > 0) text += ',';
    text += R"({"name":"🇭🇰 香港 )" + std::to_string(i) + R"(","origin":")" +
            (i % 50 == 0 ? "edited" : "subscription") + "\"}";
  }
  return text + "]}";
}

// Sets up a controller whose startJob only queues the done callback and runs no job. The first
// queued callback is the list request that create starts. Only the call of that callback with the
// already-parsed reply is timed, which is the GUI thread's share.
double windowRound(const ui::NodeManagerReply& reply) {
  std::vector<std::function<void(ui::NodeManagerReply)>> pending;
  desktop::testing::ScriptedAlertPresenter alerts;
  ui::NodeManagerWindowController::Options options;
  options.alerts = &alerts;
  options.startJob = [&](ui::NodeManagerJob, std::function<void(ui::NodeManagerReply)> done) {
    pending.push_back(std::move(done));
  };
  // The controller is opened on the last node's name. After the reply, the picker should therefore
  // have that node selected at index kNodes + 1.
  auto controller = ui::NodeManagerWindowController::create(std::string("🇭🇰 香港 39999"), options);
  auto list = std::move(pending.front());
  // Emptying the queue here means that anything in it after the timed call was started by the
  // reply itself, such as the read of the picked node.
  pending.clear();
  auto start = Clock::now();
  list(reply);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto* picker = controller->window()->findChild<QComboBox*>("picker");
  // A round whose picker has the wrong size or selection, or that started other than one follow-up
  // job, ends the program with status 1, so a fast but wrong result is never reported.
  if (picker->count() != kNodes + 2 || picker->currentIndex() != kNodes + 1 ||
      pending.size() != 1) {
    std::fprintf(stderr, "wrong picker: %d items, index %d\n", picker->count(),
                 picker->currentIndex());
    std::exit(1);
  }
  return ms;
}

// Comparison path. A fresh combo box gets "+ New Node", a separator at index 1, one addItem per
// node with the name as both text and data, and then its last item selected. That gives the same
// kNodes + 2 entries as the window's picker.
double addItemsRound(const ui::NodeManagerReply& reply) {
  QComboBox picker;
  auto start = Clock::now();
  picker.clear();
  picker.addItem("+ New Node");
  picker.insertSeparator(1);
  for (const JsonValue& entry : reply.object->get("nodes")->as_array()) {
    QString name = QString::fromStdString(*entry.get_string("name"));
    picker.addItem(name, name);
  }
  picker.setCurrentIndex(picker.count() - 1);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool addItems = argc > 1 && std::string(argv[1]) == "add-items";
  testing::TempDir root("qorvane-picker-bench");
  ::setenv("XDG_CONFIG_HOME", root.mkdir("config").c_str(), 1);
  ::setenv("MIHOMO_HOME", root.mkdir("home").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // The reply is parsed once, outside any timing, and every round reuses it.
  ui::NodeManagerReply reply = ui::readNodeManagerReply({0, listReply()});

  std::vector<double> rounds;
  for (int i = 0; i < kRounds; ++i)
    rounds.push_back(addItems ? addItemsRound(reply) : windowRound(reply));
  // Sorting lets the median be read at index kRounds / 2, which is index 2 of 5.
  std::sort(rounds.begin(), rounds.end());
  std::printf("%s: %d nodes into the picker, median %.1f ms (min %.1f, max %.1f)\n",
              addItems ? "addItem per node" : "window", kNodes, rounds[kRounds / 2], rounds.front(),
              rounds.back());
  return 0;
}
