// Test-session configurations: every key in its order, written as YAML and
// compared with golden files; the resolver setting and its override.
#include "model/session_config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/process.h"
#include "model/chain.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;

// The three nodes give the configs a non-ASCII name, one node with udp, and a direct node that has
// no server or port.
const char kNodes[] = R"([
  {"name":"香港 a","type":"ss","server":"127.0.0.1","port":1001,"cipher":"aes-128-gcm","password":"x"},
  {"name":"b","type":"trojan","server":"127.0.0.1","port":1002,"password":"y","udp":true},
  {"name":"d","type":"direct"}
])";

// Parses the fixed text again on each call, so every case gets its own array.
JsonArray nodes() {
  return parse_json(kNodes)->as_array();
}

// Appends whatever build_chain_proxies returns for the pair "香港 a" and "b". A failed chain is
// recorded by EXPECT_TRUE, and the list is still returned without it.
JsonArray nodes_with_chain() {
  JsonArray list = nodes();
  auto chain = build_chain_proxies(list, "香港 a", "b");
  EXPECT_TRUE(chain.ok());
  for (const JsonValue& proxy : *chain) list.push_back(proxy);
  return list;
}

// A missing golden file reads as "<missing>", so the comparison fails with a visible value instead
// of matching an empty config.
std::string golden(const std::string& name) {
  return qt::read_file(std::string(QORVANE_TEST_DATA) + "/session/" + name).value_or("<missing>");
}

// The built-in settings, whatever the environment of the test run says.
class SessionConfigTest : public ::testing::Test {
 protected:
  // Both variables are cleared for each test, so the resolvers and the resolver URL come from the
  // built-in settings.
  qt::EnvOverride env{{"QORVANE_SESSION_BOOTSTRAP_RESOLVERS", std::nullopt},
                      {"QORVANE_DOH_RESOLVER_URL", std::nullopt}};
  qt::TempDir dir{"session-config"};

  std::string written(const JsonValue& config) {
    auto path = write_session_config(dir.path(), config);
    EXPECT_TRUE(path.ok());
    EXPECT_EQ(*path, dir.file("config.yaml"));
    // The written file must be readable and writable by its owner only.
    EXPECT_EQ(qt::file_mode(*path), 0600u);
    return qt::read_file(*path).value_or("");
  }
};

TEST_F(SessionConfigTest, GoldenFiles) {
  struct Case {
    const char* golden;
    JsonValue config;
  } cases[] = {
      {"latency.yaml", latency_session_config(40123, std::string(40, 'f'), nodes())},
      {"latency_chain.yaml",
       latency_session_config(1, "0123456789abcdef0123456789abcdef01234567", nodes_with_chain())},
      {"download.yaml", download_session_config(40124, nodes(), "香港 a")},
      {"download_chain.yaml", download_session_config(65535, nodes_with_chain(), kChainExitName)},
  };
  // The core binary inside the bundle; every written config is checked with it.
  const std::string core = std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/mihomo";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    EXPECT_EQ(written(c.config), golden(c.golden));
    // The bundled core takes what the session will run.
    RunOutcome check =
        run_with_deadline(core, {"-t", "-d", dir.path(), "-f", dir.file("config.yaml")}, 20);
    // A case passes only if the core exits by itself with code 0 before the deadline of 20 runs
    // out.
    EXPECT_TRUE(check.exited && check.code == 0 && !check.timed_out);
  }
}

TEST_F(SessionConfigTest, KeysAndTheirAbsences) {
  // An empty node list and a one-character secret are enough here, since only the top-level keys
  // are looked at.
  JsonValue latency = latency_session_config(9, "s", {});
  JsonValue download = download_session_config(9, {}, "x");
  auto keys = [](const JsonValue& object) {
    std::string list;
    // Keys are joined in the order the object yields them, so the string pins their order as well
    // as their presence.
    for (const auto& [key, value] : object.as_object()) list += key + " ";
    return list;
  };
  // Only the latency config has external-controller, secret and unified-delay; only the download
  // config has bind-address and proxy-groups.
  EXPECT_EQ(keys(latency),
            "mixed-port external-controller secret allow-lan mode log-level ipv6 unified-delay "
            "dns proxies rules ");
  EXPECT_EQ(keys(download),
            "mixed-port bind-address allow-lan mode log-level ipv6 dns proxies proxy-groups "
            "rules ");
  EXPECT_EQ(keys(session_dns_section()),
            "enable listen ipv6 enhanced-mode respect-rules default-nameserver nameserver "
            "proxy-server-nameserver direct-nameserver ");
  // An empty node list is still a list.
  EXPECT_TRUE(latency.get("proxies")->is_array());
}

// The variable is used only when it holds exactly two non-empty comma-separated entries. Unset,
// empty, one entry, a trailing comma or three entries all fall back to the built-in pair.
TEST_F(SessionConfigTest, ResolverSettingsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::array<std::string, 2> resolvers;
  } cases[] = {
      {std::nullopt, {"223.5.5.5", "119.29.29.29"}},
      {"127.0.0.2,127.0.0.3", {"127.0.0.2", "127.0.0.3"}},
      {"", {"223.5.5.5", "119.29.29.29"}},
      {"127.0.0.2", {"223.5.5.5", "119.29.29.29"}},
      {"127.0.0.2,", {"223.5.5.5", "119.29.29.29"}},
      {"1.1.1.1,2.2.2.2,3.3.3.3", {"223.5.5.5", "119.29.29.29"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Scoped to one iteration, so each case starts again from the fixture's cleared state.
    qt::EnvOverride set{{"QORVANE_SESSION_BOOTSTRAP_RESOLVERS", c.value}};
    EXPECT_EQ(session_bootstrap_resolvers(), c.resolvers);
  }
  // With both variables set, the pair fills default-nameserver and the URL fills each of the three
  // other nameserver lists.
  qt::EnvOverride set{{"QORVANE_SESSION_BOOTSTRAP_RESOLVERS", "127.0.0.2,127.0.0.3"},
                      {"QORVANE_DOH_RESOLVER_URL", "https://127.0.0.1:1/dns-query"}};
  EXPECT_EQ(to_json_text(session_dns_section()),
            R"({"enable":true,"listen":"127.0.0.1:0","ipv6":false,"enhanced-mode":"redir-host",)"
            R"("respect-rules":false,"default-nameserver":["127.0.0.2","127.0.0.3"],)"
            R"("nameserver":["https://127.0.0.1:1/dns-query"],)"
            R"("proxy-server-nameserver":["https://127.0.0.1:1/dns-query"],)"
            R"("direct-nameserver":["https://127.0.0.1:1/dns-query"]})");
}

TEST_F(SessionConfigTest, AFolderThatCannotTakeTheFileGivesTheWriteMessage) {
  // English is forced through the variable for this test.
  qt::EnvOverride en{{"QORVANE_LANG", "en"}};
  // A folder under the file's name makes the write fail, so the error path is reached without
  // changing any permissions.
  dir.mkdir("config.yaml");  // a folder where the file must go
  auto path = write_session_config(dir.path(), latency_session_config(1, "s", {}));
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "Could not write the config file.");
}

}  // namespace
}  // namespace qorvane
