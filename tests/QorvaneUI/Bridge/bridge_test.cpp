// The node management and routing rules windows through the C interface:
// a visible window only comes forward, a closed one is made anew, a routing
// load failure comes back as text, and the windows' save notices reach the
// main program's callbacks.
#include "QorvaneUI/Bridge.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <filesystem>
#include <vector>

#include "QorvaneUI/NodeManagerWindow/NodeManagerWindow.h"
#include "QorvaneUI/RoutingRules/RoutingWindowHolder.h"
#include "QorvaneUI/RoutingRules/routing_window_config.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "QorvaneUI/gui_test_util.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

std::vector<std::string>& received() {
  static std::vector<std::string> list;
  return list;
}

void nodesSaved() {
  received().push_back("nodes saved");
}

void routingSaving(bool saving) {
  received().push_back(saving ? "saving" : "saved");
}

std::string takeText(char* text) {
  std::string copy = text == nullptr ? "<null>" : text;
  qor_free(text);
  return copy;
}

TEST(Bridge, NodeManagerAndRoutingWindowsWithTheirCallbacks) {
  testing::guiApplication();
  qor_ui_init(nullptr, nullptr, nodesSaved, routingSaving, nullptr);
  Bridge& bridge = Bridge::shared();
  std::string config = coreHome() + "/config.yaml";

  // Routing: no configuration, no window, and the reason as text.
  std::filesystem::remove(config);
  EXPECT_NE(takeText(qor_show_routing()), "<null>");
  EXPECT_EQ(bridge.routing().controller(), nullptr);

  qorvane::testing::write_file(config, testing::kWindowConfig);
  EXPECT_EQ(takeText(qor_show_routing()), "<null>");
  auto routing = bridge.routing().controller();
  ASSERT_NE(routing, nullptr);
  EXPECT_TRUE(routing->isVisible());
  EXPECT_EQ(takeText(qor_show_routing()), "<null>");
  EXPECT_EQ(bridge.routing().controller(), routing);
  routing->onSaving(true);
  routing->onSaving(false);
  EXPECT_EQ(received(), (std::vector<std::string>{"saving", "saved"}));

  // Closed, then unreadable: the old window stays; readable: a new one.
  routing->window()->close();
  std::filesystem::remove(config);
  std::filesystem::create_directory(config);
  EXPECT_NE(takeText(qor_show_routing()), "<null>");
  EXPECT_EQ(bridge.routing().controller(), routing);
  std::filesystem::remove(config);
  qorvane::testing::write_file(config, testing::kWindowConfig);
  EXPECT_EQ(takeText(qor_show_routing()), "<null>");
  EXPECT_NE(bridge.routing().controller(), routing);

  // Node management: visible, it only comes forward; closed, a new one.
  received().clear();
  qor_show_node_manager("Tokyo & Osaka");
  NodeManagerWindowController* manager = bridge.nodeManagerWindow();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->window()->isVisible());
  qor_show_node_manager(nullptr);
  EXPECT_EQ(bridge.nodeManagerWindow(), manager);
  manager->onSaved();
  EXPECT_EQ(received(), std::vector<std::string>{"nodes saved"});
  manager->window()->close();
  qor_show_node_manager(nullptr);
  EXPECT_NE(bridge.nodeManagerWindow(), manager);
  EXPECT_TRUE(bridge.nodeManagerWindow()->window()->isVisible());
  qor_probes_stop();
}

}  // namespace
}  // namespace qorvane::ui
