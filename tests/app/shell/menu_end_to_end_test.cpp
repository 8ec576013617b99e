// The status menu end to end: its items chosen as a user chooses them, the
// real workers over the real service scripts, helper and bundled core on
// the fixed ports, an exit-address answer and a subscription on loopback,
// the desktop's proxy in a gsettings keyfile of the test's config folder.
// Only the UI module is the fake one.
#include <QCoreApplication>
#include <chrono>

#include "../workers/runtime_folder.h"
#include "app/action_handlers.h"
#include "app/worker_env.h"
#include "desktop/SystemProxyProbe.h"
#include "shell_fixture.h"
#include "support/http_server.h"
#include "support/netns.h"

namespace qorvane::app::testing {
namespace {

using namespace std::chrono_literals;

class MenuFixedPorts : public Shell {
 protected:
  // Start-up with the real workers and the desktop's own proxy settings.
  void startReal() {
    AppServices s = services();
    s.system_proxy = std::make_shared<desktop::DesktopSystemProxyProbe>();
    WorkerEnv env = real_worker_env();
    env.system_proxy = s.system_proxy;
    s.workers = worker_starts(std::move(env));
    controller =
        std::make_shared<QorvaneController>(std::move(s), std::vector<std::string>{"Qorvane"});
    controller->applicationDidFinishLaunching();
  }

  // Runs the event loop until done holds (or 60 s pass).
  static bool waitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  // Chooses an item and waits for its handler.
  void choose(int tag) {
    controller->perform(tag);
    ASSERT_TRUE(waitFor([this] { return !state().busy; })) << tag;
  }

  // Refreshes about once a second (each refresh starts a status poll) until done holds.
  bool polledUntil(const std::function<bool()>& done) {
    auto next = std::chrono::steady_clock::now();
    return waitFor([&] {
      if (std::chrono::steady_clock::now() >= next) {
        refresh(state());
        next = std::chrono::steady_clock::now() + 1s;
      }
      return done();
    });
  }

  std::string lastMessage() {
    auto shown = alerts->shown();
    return shown.empty() ? "" : shown.back().message + "\n" + shown.back().informative;
  }

  int nodeTag(const std::string& name) {
    const auto& names = state().node_names;
    auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? -1 : tag::first_node + static_cast<int>(found - names.begin());
  }
};

TEST_F(MenuFixedPorts, EveryProxyActionAgainstTheCore) {
  QORVANE_FIXED_PORTS_TEST();
  english();
  scripted::Runtime runtime;
  qorvane::testing::TestServer lookup;
  lookup.on("/line/", qorvane::testing::ScriptedAnswer::text("203.0.113.7\nJapan\n"));
  lookup.on("/subs/new", qorvane::testing::ScriptedAnswer::text(scripted::kNewSubscription));
  lookup.start();
  qorvane::testing::EnvOverride env{
      {"QORVANE_EXIT_IP_URL", lookup.url("/line/?fields=query,country")},
      {"GSETTINGS_BACKEND", "keyfile"}};
  startReal();
  ASSERT_TRUE(polledUntil(
      [&] { return items().exit_ip_item->title() == "Exit IP: — (core not running)"; }));

  // Enable Proxy.
  choose(tag::proxy);
  EXPECT_TRUE(alerts->shown().empty()) << lastMessage() << runtime.log();
  EXPECT_EQ(items().proxy_item->title(), "Disable Proxy");
  ASSERT_TRUE(polledUntil([&] {
    return items().exit_ip_item->title() == "Exit IP: 203.0.113.7 / Japan";
  })) << items().exit_ip_item->title();
  EXPECT_EQ(items().system_proxy_item->title(), "System proxy: on ✓");
  EXPECT_EQ(state().node_names, (std::vector<std::string>{"a", "b", "Tokyo 01"}));
  EXPECT_TRUE(state().auto_node.has_value());
  EXPECT_NE(items().status_line->title().find("Qorvane: proxy on · "), std::string::npos);

  // A node of the submenu is pinned; Auto (fastest) lets the group choose again.
  choose(nodeTag("Tokyo 01"));
  ASSERT_TRUE(polledUntil([&] { return state().current_node == "Tokyo 01"; }));
  EXPECT_EQ(state().status_text, "Tokyo 01");
  choose(tag::auto_select);
  ASSERT_TRUE(polledUntil([&] { return !state().current_node && state().auto_node; }));

  // Verify Exit IP.
  choose(tag::verify);
  EXPECT_NE(lastMessage().find("Node Verification\n"), std::string::npos) << lastMessage();
  EXPECT_NE(lastMessage().find("Exit IP: 203.0.113.7 / Japan"), std::string::npos) << lastMessage();

  // Save & Update in the subscription dialog, then Update Subscription & Restart.
  alerts->answer(0, "  " + lookup.url("/subs/new") + " ");
  choose(tag::edit_subscription);
  EXPECT_EQ(alerts->shown().back().message, "Subscription Updated") << lastMessage();
  ASSERT_TRUE(polledUntil([&] {
    return state().node_names == std::vector<std::string>{"x", "y"};
  }));
  choose(tag::update_subscription);
  EXPECT_EQ(alerts->shown().back().message, "Update Subscription");

  // System Proxy off.
  choose(tag::system_proxy);
  ASSERT_TRUE(polledUntil([&] {
    return items().system_proxy_item->title() == "System proxy: off (browsers bypass proxy)";
  }));

  // About reads the core's version.
  size_t shown = alerts->shown().size();
  controller->perform(tag::about);
  ASSERT_TRUE(waitFor([&] { return alerts->shown().size() > shown; }));
  EXPECT_NE(alerts->shown().back().informative.find("\nCore version: mihomo v1."),
            std::string::npos)
      << alerts->shown().back().informative;

  // Disable Proxy.
  choose(tag::proxy);
  EXPECT_EQ(items().proxy_item->title(), "Enable Proxy");
  EXPECT_EQ(surface->title, " Off");
  ASSERT_TRUE(polledUntil(
      [&] { return items().exit_ip_item->title() == "Exit IP: — (core not running)"; }));
  EXPECT_FALSE(core_running());
}

}  // namespace
}  // namespace qorvane::app::testing
