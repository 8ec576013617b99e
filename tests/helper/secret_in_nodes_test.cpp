// The controller secret kept out of node data: a subscription whose chain
// entry holds the placeholder as its password, chain proxy through it, and
// the run copy (the helper's and the service script's) with the secret on
// its top-level secret line only; what reaches the node's address through
// the proxy port carries no secret either.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "helper/runtime_home.h"
#include "support/base64.h"
#include "support/http_server.h"
#include "support/raw_server.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;

class SecretOutOfNodeData : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start();
    rt.env().set("QORVANE_LANG", "en");
  }

  // The run copy holds the secret once, on its secret line, and the node
  // keeps the placeholder.
  void expect_secret_only_on_its_line(const std::string& writer) {
    SCOPED_TRACE(writer);
    const std::string run = qt::read_file(rt.path(".run-config.yaml")).value_or("");
    std::istringstream lines(run);
    int secret_lines = 0, placeholder_lines = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(rt.secret) != std::string::npos) {
        ++secret_lines;
        EXPECT_EQ(line, "secret: \"" + rt.secret + "\"");
      }
      if (line.find("__API_SECRET__") != std::string::npos) ++placeholder_lines;
    }
    EXPECT_EQ(secret_lines, 1) << run;
    EXPECT_GE(placeholder_lines, 1) << run;  // the chain's entry
  }

  // Subscription update with `body`, chain proxy from n0 to n1, and both run
  // copies; then one request through the proxy port to a node's address.
  void chain_through(const std::string& body) {
    server.on("/sub", qt::ScriptedAnswer::text(body));
    rt.start_core();
    qt::ProgramResult updated = rt.helper({"subscription", "update", server.url("/sub")});
    ASSERT_TRUE(updated.ok()) << updated.describe();
    for (const char* file : {"providers/subscription.yaml", "providers/nodes.yaml"}) {
      const std::string nodes = qt::read_file(rt.path(file)).value_or("");
      EXPECT_NE(nodes.find("__API_SECRET__"), std::string::npos) << file;
      EXPECT_EQ(nodes.find(rt.secret), std::string::npos) << file;
    }
    qt::ProgramResult enabled = rt.helper({"chain", "enable", "--entry", "n0", "--exit", "n1"});
    ASSERT_TRUE(enabled.ok()) << enabled.describe();
    EXPECT_NE(enabled.out.find("\"applied\":true"), std::string::npos) << enabled.out;
    expect_secret_only_on_its_line("written by the helper");

    ASSERT_TRUE(rt.script("mihomoctl.sh", {"stop"}).ok());
    ::unlink(rt.path(".run-config.yaml").c_str());
    rt.start_core();
    expect_secret_only_on_its_line("written by mihomoctl.sh");
    EXPECT_EQ(rt.group_choice(), "ZOMRA_CHAIN_EXIT");

    // 10.0.0.1 matches no direct rule: the request takes the chain.
    qt::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    (void)qt::run_program("/usr/bin/curl",
                          {"-s", "--max-time", "10", "-x",
                           "http://127.0.0.1:" + std::to_string(rt.mixed_port),
                           "http://10.0.0.1/"},
                          options);
    ASSERT_GE(node.heads().size(), 1u) << qt::read_file(rt.path("mihomo.log")).value_or("");
    for (const std::string& head : node.heads()) EXPECT_EQ(head.find(rt.secret), std::string::npos) << head;
  }

  std::string port() const { return std::to_string(node.port()); }

  qt::RuntimeHome rt;
  qt::TestServer server;
  // The chain's entry node: it answers a CONNECT, and records what arrives.
  qt::RawServer node{"HTTP/1.1 200 Connection established\r\n\r\n"};
};

// The stand-in speaks no trojan: it relays the request to the node's address
// unchanged, so only the run copy could carry the secret there.
TEST_F(SecretOutOfNodeData, TrojanEntryFromAShareLink) {
  chain_through("trojan://__API_SECRET__@127.0.0.1:" + port() +
                "#n0\ntrojan://pw@127.0.0.1:1#n1\n");
}

// An HTTP node sends its credentials to its server: the placeholder goes, never the secret.
TEST_F(SecretOutOfNodeData, HttpEntryFromClashYaml) {
  chain_through("proxies:\n"
                "  - {name: n0, type: http, server: 127.0.0.1, port: " + port() +
                ", username: u, password: __API_SECRET__}\n"
                "  - {name: n1, type: trojan, server: 127.0.0.1, port: 1, password: pw}\n");
  const std::string sent = "Proxy-Authorization: Basic " + qt::encode_base64("u:__API_SECRET__");
  const std::string secret = qt::encode_base64("u:" + rt.secret);
  bool placeholder_sent = false;
  for (const std::string& head : node.heads()) {
    placeholder_sent = placeholder_sent || head.find(sent) != std::string::npos;
    EXPECT_EQ(head.find(secret), std::string::npos) << head;
  }
  EXPECT_TRUE(placeholder_sent);
}

}  // namespace
}  // namespace qorvane
