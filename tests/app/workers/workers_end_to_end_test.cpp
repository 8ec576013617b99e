// The workers end to end, as the application runs them: the real service
// scripts and helper in the runtime folder, the bundled core on the fixed
// ports, an exit-address answer on loopback, and the desktop's proxy
// settings in a gsettings keyfile of the test's own config folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "QorvaneUI/ui_language.h"
#include "app/service_workers.h"
#include "app/status_workers.h"
#include "app/worker_env.h"
#include "runtime_folder.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::app {
namespace {

namespace qt = qorvane::testing;
using namespace std::chrono_literals;

using scripted::kNewSubscription;
using scripted::Runtime;

TEST(WorkersFixedPorts, StartPollChooseVerifyUpdateStop) {
  QORVANE_FIXED_PORTS_TEST();
  qt::UseLanguage english(qt::Lang::en);
  Runtime runtime;
  qt::TestServer lookup;
  lookup.on("/line/", qt::ScriptedAnswer::text("203.0.113.7\nJapan\n"));
  lookup.on("/subs/new", qt::ScriptedAnswer::text(kNewSubscription));
  lookup.start();
  qt::EnvOverride env{{"QORVANE_EXIT_IP_URL", lookup.url("/line/?fields=query,country")},
                      {"GSETTINGS_BACKEND", "keyfile"}};
  WorkerEnv world = real_worker_env();
  EXPECT_EQ(world.exit_ip_url, lookup.url("/line/?fields=query,country"));

  StatusReport stopped = status_poll_worker(world);
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.system_proxy);

  // Enable Proxy: the core, then the desktop's proxy.
  ProxyToggleResult started = proxy_toggle_worker(world, false);
  ASSERT_EQ(started.outcome, ProxyToggle::done) << started.output << runtime.log();
  EXPECT_TRUE(core_running());
  EXPECT_TRUE(system_proxy_enabled(world));

  StatusReport poll = status_poll_worker(world);
  EXPECT_TRUE(poll.running);
  EXPECT_TRUE(poll.system_proxy);
  EXPECT_EQ(poll.exit_ip, "203.0.113.7 / Japan");
  EXPECT_EQ(poll.provider_names, (std::vector<std::string>{"a", "b", "Tokyo 01"}));
  ASSERT_TRUE(poll.now_node.has_value());
  EXPECT_EQ(poll.fixed_node, std::nullopt);
  // The lookup went through the core's mixed port.
  EXPECT_NE(runtime.log().find("127.0.0.1:" + std::to_string(lookup.port())), std::string::npos)
      << runtime.log();

  // A node of the submenu is pinned in the group; Auto clears the pin.
  select_node_worker(world, "Tokyo 01");
  poll = status_poll_worker(world);
  EXPECT_EQ(poll.now_node, "Tokyo 01");
  EXPECT_EQ(poll.fixed_node, "Tokyo 01");
  auto_select_worker(world);
  poll = status_poll_worker(world);
  EXPECT_EQ(poll.fixed_node, std::nullopt);

  CommandOutput verified = verify_node_worker(world);
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_NE(verified.output.find("Exit IP: 203.0.113.7 / Japan"), std::string::npos)
      << verified.output;

  std::optional<TrafficSample> sample = traffic_sample_worker(world);
  ASSERT_TRUE(sample.has_value());
  EXPECT_GT(sample->download_total, 0);

  CoreVersion version = core_version_worker(world);
  EXPECT_EQ(version.kind, CoreVersion::Kind::found);
  EXPECT_TRUE(version.word.starts_with("v1.")) << version.word;

  // Save & Update with a subscription served on loopback.
  const std::string url = lookup.url("/subs/new");
  SubscriptionUrlResult tested = subscription_url_worker(world, url, true);
  EXPECT_EQ(tested.output.status, 0) << tested.output.output;
  SubscriptionUrlResult updated = subscription_url_worker(world, url, false);
  EXPECT_EQ(updated.output.status, 0) << updated.output.output;
  EXPECT_EQ(subscription_url_alert(updated).title, "Subscription Updated");
  EXPECT_EQ(qt::read_file(config_dir() + "/.sub-url").value_or(""), url);
  EXPECT_EQ(status_poll_worker(world).provider_names, (std::vector<std::string>{"x", "y"}));
  CommandOutput refreshed = update_subscription_worker(world);
  EXPECT_EQ(refreshed.status, 0) << refreshed.output;

  // System Proxy off and on again.
  EXPECT_EQ(system_proxy_worker(world, true).status, 0);
  EXPECT_FALSE(system_proxy_enabled(world));
  EXPECT_EQ(system_proxy_worker(world, false).status, 0);
  EXPECT_TRUE(system_proxy_enabled(world));

  // Disable Proxy: the desktop's proxy off, the core stopped.
  ProxyToggleResult disabled = proxy_toggle_worker(world, true);
  EXPECT_EQ(disabled.outcome, ProxyToggle::done) << disabled.output;
  EXPECT_FALSE(core_running());
  EXPECT_FALSE(system_proxy_enabled(world));
  poll = status_poll_worker(world);
  EXPECT_FALSE(poll.running);
  EXPECT_EQ(poll.exit_ip, std::nullopt);
}

}  // namespace
}  // namespace qorvane::app
