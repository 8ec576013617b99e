// The store with the production closures against the bundled core, on the
// fixed controller and proxy ports inside a private network namespace.
#include <gtest/gtest.h>

#include <memory>

#include "QorvaneUI/RoutingRules/CoreRequests.h"
#include "QorvaneUI/RoutingRules/RoutingStore.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "QorvaneUI/ui_language.h"
#include "base/json.h"
#include "support/bundled_core.h"
#include "support/netns.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::Lang;
using testing::UseLanguage;

const char* kConfig =
    "mixed-port: 7890\n"
    "external-controller: 127.0.0.1:9090\n"
    "secret: __API_SECRET__\n"
    "allow-lan: false\n"
    "mode: global\n"
    "log-level: info\n"
    "geodata-mode: true\n"
    "proxies:\n"
    "  - {name: node-a, type: http, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [node-a, DIRECT]}\n"
    "  - {name: 手动选择, type: select, proxies: [node-a, DIRECT]}\n"
    "rules:\n"
    "  - GEOSITE,private,DIRECT\n"
    "  - GEOIP,private,DIRECT,no-resolve\n"
    "  - DOMAIN-SUFFIX,example.org,REJECT # kept as written\n"
    "  - GEOSITE,cn,DIRECT\n"
    "  - GEOIP,CN,DIRECT\n"
    "  - MATCH,PROXY\n";

// The runtime directory (MIHOMO_HOME) with the core, its rule data and a
// configuration; the core started from .run-config.yaml as the service does.
class RoutingEndToEndFixedPorts : public ::testing::Test {
 protected:
  void prepare() {
    home = coreHome();
    testing::prepare_core_home(home);
    testing::write_file(home + "/config.yaml", kConfig, 0600);
    testing::write_file(home + "/.api-secret", "s3cret\n", 0600);
  }

  void startCore() {
    core = std::make_unique<testing::RunningCore>(home, home + "/.run-config.yaml",
                                                  home + "/mihomo.log", testing::kControllerPort);
    testing::write_file(home + "/.mihomo.pid", std::to_string(core->pid()) + "\n");
  }

  // The core's rules as "proxy payload" pairs, read with the real secret.
  std::vector<std::string> coreRules() {
    CoreOptions options;
    options.home = home;
    std::string saved = *testing::read_file(home + "/.api-secret");
    testing::write_file(home + "/.api-secret", "s3cret");
    auto body = coreRequest("GET", "/rules", std::nullopt, options);
    testing::write_file(home + "/.api-secret", saved);
    EXPECT_TRUE(body.ok()) << body.error().message;
    std::vector<std::string> rows;
    if (!body) return rows;
    JsonValue answer = *parse_json(*body);
    for (const auto& rule : answer.get("rules")->as_array())
      rows.push_back(*rule.get_string("proxy") + " " + *rule.get_string("payload"));
    return rows;
  }

  std::map<std::string, std::string> files() const {
    auto all = testing::folder_snapshot(home);
    all.erase("mihomo.log");
    return all;
  }

  std::string home;
  std::unique_ptr<testing::RunningCore> core;
};

TEST_F(RoutingEndToEndFixedPorts, SavesStoppedAndRunningAndRollsBackRefusals) {
  QORVANE_FIXED_PORTS_TEST();
  prepare();
  testing::write_file(home + "/.config.yaml.notun", std::string("tun: {enable: false}\n") + kConfig,
                      0600);
  UseLanguage english(Lang::en);
  auto store = makeRoutingStore();
  auto loaded = store->load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->mode, "global");
  EXPECT_TRUE(loaded->state.chinaDirect);

  // Stopped: written, not applied.
  RoutingState state = loaded->state;
  state.entries.push_back(RoutingEntry::fromRule(
      *validateRuleTarget(RuleKind::suffix, "*.Example.com", RulePolicy::manual)));
  auto stopped = store->save(state, loaded->source);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_FALSE(stopped->applied);
  EXPECT_NE(testing::read_file(home + "/.run-config.yaml")->find("secret: s3cret"),
            std::string::npos);
  std::string notun = *testing::read_file(home + "/.config.yaml.notun");
  EXPECT_EQ(notun.rfind("tun: {enable: false}\nmixed-port: 7890\n", 0), 0u) << notun;
  EXPECT_NE(notun.find("\nsecret: __API_SECRET__\n"), std::string::npos);
  EXPECT_NE(notun.find("\nmode: rule\n"), std::string::npos);
  EXPECT_NE(notun.find("\n  - 'DOMAIN-SUFFIX,example.com,手动选择'\n"), std::string::npos);

  // Running: the core takes the new rules, written the way the core normalises them.
  startCore();
  std::string source = stopped->text;
  state.blockAds = true;
  state.fallback = "手动选择";
  state.entries.push_back(RoutingEntry{"DOMAIN,Bücher.example,DIRECT", std::nullopt});
  state.entries.push_back(RoutingEntry{"GEOIP, US, PROXY", std::nullopt});
  auto running = store->save(state, source);
  ASSERT_TRUE(running.ok()) << running.error().message;
  EXPECT_TRUE(running->applied);
  source = running->text;
  auto rules = coreRules();
  ASSERT_EQ(rules.size(), 10u);
  EXPECT_EQ(rules[3], "手动选择 example.com");
  EXPECT_EQ(rules[4], "DIRECT xn--bcher-kva.example");
  EXPECT_EQ(rules[5], "PROXY us");
  EXPECT_EQ(rules[9], "手动选择 ");
  CoreOptions options;
  auto configs = coreRequest("GET", "/configs", std::nullopt, options);
  ASSERT_TRUE(configs.ok());
  EXPECT_EQ(*parse_json(*configs)->get_string("mode"), "rule");

  // A rule the core refuses: nothing is written and the core keeps its rules.
  auto before = files();
  RoutingState refused = state;
  refused.entries.push_back(RoutingEntry{"DOMAIN,www.example.com,NO-SUCH-GROUP", std::nullopt});
  auto checked = store->save(refused, source);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message.rfind("Config check failed; nothing was saved.\n", 0), 0u);
  EXPECT_NE(checked.error().message.find("NO-SUCH-GROUP"), std::string::npos)
      << checked.error().message;
  EXPECT_EQ(files(), before);
  EXPECT_EQ(coreRules(), rules);

  // The secret changed after the core started: the apply is refused, every
  // file is put back, and the old rules cannot be re-applied either.
  testing::write_file(home + "/.api-secret", "changed\n", 0600);
  before = files();
  RoutingState next = state;
  next.chinaDirect = false;
  auto denied = store->save(next, source);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message,
            "Save failed and these could not be restored automatically: running rules. Reload the "
            "original "
            "config.\nThe core rejected the routing settings (HTTP 401).");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(coreRules(), rules);
}

// A configuration laid out like the runtime folder's: a provider of nodes, the
// two main groups over it, a rules block between other blocks.
const char kProviderConfig[] =
    "mixed-port: 7890\n"
    "external-controller: 127.0.0.1:9090\n"
    "secret: \"__API_SECRET__\"\n"
    "mode: rule\n"
    "log-level: info\n"
    "geodata-mode: true\n"
    "proxy-providers:\n  nodes:\n    type: file\n    path: ./providers/nodes.yaml\n"
    "proxy-groups:\n"
    "  - name: \"PROXY\"\n    type: \"select\"\n    use: [\"nodes\"]\n"
    "  - name: \"手动选择\"\n    type: \"select\"\n    use: [\"nodes\"]\n"
    "rules:\n"
    "  - GEOSITE,private,DIRECT\n"
    "  - GEOIP,private,DIRECT,no-resolve\n"
    "  - GEOSITE,cn,DIRECT\n"
    "  - GEOIP,CN,DIRECT\n"
    "  - MATCH,PROXY\n"
    "dns:\n  enable: false\n  nameserver: [\"223.5.5.5\"]\n";
const char kNodes[] =
    "proxies:\n"
    "  - {name: a, type: ss, server: 127.0.0.1, port: 1001, cipher: aes-128-gcm, password: x}\n"
    "  - {name: c, type: trojan, server: 127.0.0.1, port: 1002, password: y}\n";

// The helper's chain rewrite and the routing store take turns on one
// config.yaml: each keeps what the other wrote, and every result passes the
// core's check.
TEST(RoutingWithChain, StoreAndChainCommandKeepEachOthersBlocks) {
  const std::string home = coreHome();
  testing::prepare_core_home(home);
  testing::write_file(home + "/config.yaml", kProviderConfig, 0600);
  testing::write_file(home + "/.api-secret", "s3cret\n", 0600);
  testing::write_file(home + "/providers/nodes.yaml", kNodes, 0600);
  testing::write_file(home + "/providers/subscription.yaml", kNodes, 0600);
  auto chain = [&](const std::string& action) {
    testing::RunOptions options;
    options.env = {{"QORVANE_LANG", "en"}, {"LC_ALL", "C.UTF-8"}};
    return testing::run_program(std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/qorvane-helper",
                                {"chain", action, "--home", home, "--entry", "a", "--exit", "c"},
                                options);
  };
  auto store = makeRoutingStore();

  auto loaded = store->load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  RoutingState state = loaded->state;
  state.blockAds = true;
  state.entries.push_back(RoutingEntry::fromRule(
      *validateRuleTarget(RuleKind::suffix, "example.com", RulePolicy::manual)));
  auto saved = store->save(state, loaded->source);
  ASSERT_TRUE(saved.ok()) << saved.error().message;

  auto enabled = chain("enable");
  ASSERT_TRUE(enabled.ok()) << enabled.describe();
  std::string chained = *testing::read_file(home + "/config.yaml");
  EXPECT_NE(chained, saved->text);
  auto reread = store->load();
  ASSERT_TRUE(reread.ok()) << reread.error().message;
  EXPECT_EQ(reread->state, parseRoutingDocument(saved->text)->state);

  // The store saves over the chained configuration; the chain stays on.
  RoutingState next = reread->state;
  next.chinaDirect = false;
  auto again = store->save(next, chained);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_NE(again->text.find("ZOMRA_CHAIN_EXIT"), std::string::npos);

  auto disabled = chain("disable");
  ASSERT_TRUE(disabled.ok()) << disabled.describe();
  auto last = store->load();
  ASSERT_TRUE(last.ok()) << last.error().message;
  EXPECT_EQ(last->state, parseRoutingDocument(again->text)->state);
  EXPECT_EQ(last->source.find("ZOMRA_CHAIN_EXIT"), std::string::npos);
}

}  // namespace
}  // namespace qorvane::ui
