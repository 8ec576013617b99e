// The stand-in's configuration check (-t), its command line, its rule-data
// loading and the check's fault switches; also that the rule-data fixtures
// are what their generator writes.
#include <dirent.h>

#include "standin.h"

namespace standin_test {
namespace {

using qorvane::testing::read_file;
using qorvane::testing::run_program;

// A config with a valid node list around whatever `extra` adds.
std::string with_nodes(const std::string& extra) {
  return "mixed-port: 0\nmode: rule\nallow-lan: false\ndns:\n  enable: false\nproxies:\n"
         "  - {name: n1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-256-gcm, password: p}\n"
         "  - {name: n2, type: trojan, server: 127.0.0.1, port: 2, password: p}\n" +
         extra;
}

// levels flow sequences, one inside the other, around inside.
std::string nested(int levels, const std::string& inside = "") {
  // Wraps `inside` in `levels` opening and closing brackets, so nested(3, "x") is "[[[x]]]".
  // Callers pass 62 to 100,000 levels, and each level is one byte on each side.
  return std::string(static_cast<size_t>(levels), '[') + inside +
         std::string(static_cast<size_t>(levels), ']');
}

// Concatenates `text` `times` times; repeated("1, ", 3) is "1, 1, 1, ". Zero or a negative count
// gives an empty string, which the alias cases add a final item to.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Fixture for tests that check one config at a time. Each test gets one folder that already holds
// rule data. run() rewrites config.yaml in that folder and checks it, so every case in a test
// reuses the same folder and rule data.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_STANDIN();
    // Puts the rule data into the folder so that GEOSITE and GEOIP rules in the checked configs
    // have data to resolve against.
    install_geodata(dir.path());
  }

  // Overwrites config.yaml on every call, so only the latest text is checked. Anything else a test
  // wrote to the folder, such as providers/nodes.yaml, stays for later calls. `env` is handed on
  // to the checked program.
  qorvane::testing::ProgramResult run(const std::string& text, const EnvChanges& env = {}) {
    dir.write("config.yaml", text);
    return check(dir.path(), dir.file("config.yaml"), env);
  }

  // One expected outcome. `says` is matched as a substring of the output; its default "" is found
  // in any output, so it adds nothing unless a case sets it.
  struct Verdict {
    const char* label;
    std::string config;
    bool ok;
    const char* says = "";  // part of the refusal's message
  };

  // For a refused case it requires both an error-level log line and the `says` fragment. For an
  // accepted case it checks only ok(), so an accepted case's `says` is never looked at.
  void expect_verdicts(const std::vector<Verdict>& cases) {
    for (const auto& c : cases) {
      auto r = run(c.config);
      EXPECT_EQ(r.ok(), c.ok) << c.label << "\n" << r.describe();
      if (!c.ok) {
        // Refusals are looked for in r.out, not r.err: the checks expect the error log line on
        // standard output.
        EXPECT_NE(r.out.find("level=error"), std::string::npos) << c.label << "\n" << r.describe();
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.label << "\n" << r.describe();
      }
    }
  }

  // One folder per test, named from "standin-check"; SetUp fills it with rule data before any case
  // runs.
  TempDir dir{"standin-check"};
};

// A labelled config for tests that expect only acceptance or a generic refusal, with no message to
// match.
struct Case {
  const char* label;
  std::string config;
};

// Configs of the shapes the system itself produces, plus an empty file and unknown keys; each must
// pass and print "test is successful". A refusal here means the checker is stricter than what gets
// written. Note that the unresolved dialer-proxy and a provider path that does not exist are still
// accepted.
TEST_F(CheckTest, AcceptsWhatTheSystemWrites) {
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"node check config",
       "mixed-port: 0\nmode: \"rule\"\nallow-lan: false\ndns:\n  enable: false\nproxies:\n"
       "  - name: \"a\"\n    type: \"vmess\"\n    server: \"h.example\"\n    port: 443\n    uuid: \"u\"\n"
       "    alterId: 0\n    cipher: \"auto\"\n    udp: true\nrules:\n  - \"MATCH,DIRECT\"\n"},
      {"latency session",
       "mixed-port: 0\nexternal-controller: \"127.0.0.1:1\"\nsecret: \"ab\"\nallow-lan: false\nmode: \"rule\"\n"
       "log-level: \"error\"\nipv6: false\nunified-delay: true\ndns:\n  enable: true\n  listen: \"127.0.0.1:0\"\n"
       "  ipv6: false\n  enhanced-mode: \"redir-host\"\n  respect-rules: false\n"
       "  default-nameserver:\n    - \"223.5.5.5\"\n    - \"119.29.29.29\"\n"
       "  nameserver:\n    - \"https://doh.example/dns-query\"\n"
       "  proxy-server-nameserver:\n    - \"https://doh.example/dns-query\"\n"
       "  direct-nameserver:\n    - \"https://doh.example/dns-query\"\n"
       "proxies:\n  - {name: a, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p}\n"
       "rules:\n  - \"MATCH,DIRECT\"\n"},
      {"download session",
       with_nodes("bind-address: \"127.0.0.1\"\nproxy-groups:\n  - name: \"ZOMRA_SPEED_TEST\"\n    type: \"select\"\n"
                  "    proxies:\n      - \"n2\"\nrules:\n  - \"MATCH,ZOMRA_SPEED_TEST\"\n")},
      {"rule-data check as JSON",
       R"({"mixed-port":0,"geo-auto-update":false,"geodata-mode":true,"rules":["GEOSITE,cn,DIRECT","GEOIP,CN,DIRECT","MATCH,DIRECT"]})"},
      {"merge keys",
       "base: &b {type: ss, cipher: aes-256-gcm, password: p, server: 127.0.0.1}\n"
       "more: &m {port: 9}\nproxies:\n  - <<: [*b, *m]\n    name: merged\nrules: [\"MATCH,merged\"]\n"},
      {"chain with an unresolved dialer-proxy",
       "proxies:\n  - {name: x, type: ss, server: s, port: 1, cipher: aes-256-gcm, password: p, "
       "dialer-proxy: nowhere}\nrules: ['MATCH,x']\n"},
      {"groups of every kind and providers",
       with_nodes("proxy-providers:\n  nodes: {type: file, path: ./providers/nodes.yaml}\n"
                  "  sub: {type: file, path: providers/missing.yaml, health-check: {enable: true, url: "
                  "\"https://t.example/\"}}\n"
                  "proxy-groups:\n  - {name: PROXY, type: select, proxies: [AUTO, n1, DIRECT], use: [nodes]}\n"
                  "  - {name: AUTO, type: url-test, proxies: [n1, n2], url: \"https://t.example/\"}\n"
                  "  - {name: FB, type: fallback, use: [sub]}\n  - {name: LB, type: load-balance, proxies: [n1]}\n"
                  "  - {name: \"手动选择\", type: select, include-all: true}\n"
                  "rules:\n  - MATCH,PROXY\n")},
      {"every rule kind the system writes",
       with_nodes("proxy-groups:\n  - {name: PROXY, type: select, proxies: [n1]}\nrules:\n"
                  "  - GEOSITE,private,DIRECT\n  - GEOIP,private,DIRECT,no-resolve\n  - GEOIP,LAN,DIRECT\n"
                  "  - GEOSITE,category-ads-all,REJECT\n  - GEOSITE,cn,DIRECT\n  - GEOIP,CN,DIRECT\n"
                  "  - GEOSITE,geolocation-!cn,PROXY\n  - DOMAIN-SUFFIX,example.com,PROXY\n"
                  "  - DOMAIN,a.example.com,REJECT-DROP\n  - DOMAIN-KEYWORD,track,PASS\n"
                  "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n  - IP-CIDR6,fc00::/7,DIRECT\n"
                  "  - PROCESS-NAME,curl,n2\n  - DST-PORT,22/8000-9000,DIRECT\n  - geoip,cn,GLOBAL\n"
                  "  - 'MATCH,PROXY'\n")},
      {"codes in any case", with_nodes("rules:\n  - GEOSITE,CN,DIRECT\n  - GEOSITE,Geolocation-!CN,n1\n"
                                       "  - GEOSITE,cn@ads,REJECT\n  - MATCH,DIRECT\n")},
      {"unknown keys and tun", with_nodes("tun:\n  enable: true\n  stack: system\nsome-future-key: {a: 1}\n")},
  };
  // Each case runs separately against the same folder; the label and full description go with
  // every failure so the failing case can be named.
  for (const auto& c : cases) {
    auto r = run(c.config);
    EXPECT_TRUE(r.ok()) << c.label << "\n" << r.describe();
    EXPECT_NE(r.out.find("test is successful"), std::string::npos) << c.label;
  }
}

// One minimal node per type, with only the fields that type needs. Hysteria gives a `ports` range
// instead of `port`, and http gives a quoted "8080" port. That quoted port is accepted here, while
// a quoted mixed-port is refused in ScalarsAreReadByTheirStyle.
TEST_F(CheckTest, AcceptsEveryNodeTypeWithItsRequiredFields) {
  const std::vector<std::string> nodes = {
      "{name: a, type: ss, server: s, port: 1, cipher: 2022-blake3-aes-128-gcm, password: p}",
      "{name: a, type: ssr, server: s, port: 1, cipher: aes-256-cfb, password: p, obfs: plain, protocol: origin}",
      "{name: a, type: snell, server: s, port: 1, psk: k}",
      "{name: a, type: socks5, server: s, port: 1}",
      "{name: a, type: http, server: s, port: \"8080\"}",
      "{name: a, type: vmess, server: s, port: 1, uuid: u, alterId: 0, cipher: auto}",
      "{name: a, type: vless, server: s, port: 1, uuid: u, flow: xtls-rprx-vision}",
      "{name: a, type: trojan, server: s, port: 1, password: p}",
      "{name: a, type: hysteria, server: s, ports: 1000-2000, up: 10, down: 50}",
      "{name: a, type: hysteria2, server: s, port: 1, password: p}",
      "{name: a, type: tuic, server: s, port: 1, uuid: u, password: p}",
      "{name: a, type: wireguard, server: s, port: 1, private-key: k, public-key: q}",
      "{name: a, type: ssh, server: s, port: 22, username: u}",
      "{name: a, type: anytls, server: s, port: 1, password: p}",
      "{name: a, type: direct}",
  };
  for (const auto& node : nodes) {
    // Every node is named a, and MATCH,a gives the rule a target that exists, so a refusal can
    // only come from the node itself.
    auto r = run("proxies:\n  - " + node + "\nrules: ['MATCH,a']\n");
    EXPECT_TRUE(r.ok()) << node << "\n" << r.describe();
  }
}

// Each case holds one fault. A refusal must exit with 1, print "test failed" and log at error
// level, but no message is matched. The cases cover syntax, top-level fields, DNS, node names and
// fields, groups, providers, rule forms and codes missing from the rule data.
TEST_F(CheckTest, RefusesBrokenConfigurations) {
  const std::vector<Case> cases = {
      {"yaml syntax", "proxies: [\n"},
      {"root is a list", "- a\n- b\n"},
      {"mixed-port not a number", "mixed-port: abc\n"},
      {"mode", "mode: sideways\n"},
      {"log-level", "log-level: loud\n"},
      {"dns on without nameserver", "dns:\n  enable: true\n"},
      {"default-nameserver not an address", "dns:\n  enable: true\n  nameserver: [1.1.1.1]\n"
                                            "  default-nameserver: [dns.example]\n"},
      {"duplicate node name", with_nodes("  - {name: n1, type: ss, server: s, port: 1, cipher: aes-256-gcm, "
                                         "password: p}\n")},
      {"node named like a built-in", "proxies:\n  - {name: DIRECT, type: socks5, server: s, port: 1}\n"},
      {"empty node name", "proxies:\n  - {name: '', type: socks5, server: s, port: 1}\n"},
      {"unknown node type", "proxies:\n  - {name: a, type: carrier-pigeon, server: s, port: 1}\n"},
      {"type not lower case", "proxies:\n  - {name: a, type: SS, server: s, port: 1, cipher: aes-256-gcm, "
                              "password: p}\n"},
      {"ss without cipher", "proxies:\n  - {name: a, type: ss, server: s, port: 1, password: p}\n"},
      {"ss with unknown cipher", "proxies:\n  - {name: a, type: ss, server: s, port: 1, cipher: rot13, password: p}\n"},
      {"vmess without alterId", "proxies:\n  - {name: a, type: vmess, server: s, port: 1, uuid: u, cipher: auto}\n"},
      {"vless without uuid", "proxies:\n  - {name: a, type: vless, server: s, port: 1}\n"},
      {"trojan without password", "proxies:\n  - {name: a, type: trojan, server: s, port: 1}\n"},
      {"http without port", "proxies:\n  - {name: a, type: http, server: s}\n"},
      {"wireguard without key", "proxies:\n  - {name: a, type: wireguard, server: s, port: 1}\n"},
      {"port not a number", "proxies:\n  - {name: a, type: socks5, server: s, port: https}\n"},
      {"group member missing", with_nodes("proxy-groups:\n  - {name: G, type: select, proxies: [n1, n9]}\n")},
      {"group without members", with_nodes("proxy-groups:\n  - {name: G, type: select}\n")},
      {"group with unknown provider", with_nodes("proxy-groups:\n  - {name: G, type: select, use: [nope]}\n")},
      {"group named like a node", with_nodes("proxy-groups:\n  - {name: n1, type: select, proxies: [n2]}\n")},
      {"group loop", with_nodes("proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n"
                                "  - {name: B, type: url-test, proxies: [A]}\n")},
      {"unknown group type", with_nodes("proxy-groups:\n  - {name: G, type: round-robin, proxies: [n1]}\n")},
      {"provider without path", "proxy-providers:\n  p: {type: file}\n"},
      {"provider outside the folder", "proxy-providers:\n  p: {type: file, path: /etc/passwd}\n"},
      {"rule target missing", with_nodes("rules:\n  - DOMAIN,example.com,Nowhere\n")},
      {"rule target that nothing defines", "rules:\n  - MATCH,ZOMRA_CHAIN_EXIT\n"},
      {"unknown rule type", with_nodes("rules:\n  - DOMAIN-PREFIX,example,DIRECT\n")},
      {"rule without target", with_nodes("rules:\n  - DOMAIN\n")},
      {"bad IP-CIDR", with_nodes("rules:\n  - IP-CIDR,10.0.0.0/33,DIRECT\n")},
      {"IP-CIDR without prefix", with_nodes("rules:\n  - IP-CIDR,10.0.0.1,DIRECT\n")},
      {"bad port range", with_nodes("rules:\n  - DST-PORT,90-80,DIRECT\n")},
      {"GEOSITE code not in the data", with_nodes("rules:\n  - GEOSITE,atlantis,DIRECT\n")},
      {"dat GEOIP code not in the data", with_nodes("geodata-mode: true\nrules:\n  - GEOIP,ZZ,DIRECT\n")},
  };
  // Exit code 1 is checked exactly rather than just "not ok", so a crash or a usage error (exit 2)
  // does not count as a refusal.
  for (const auto& c : cases) {
    auto r = run(c.config);
    EXPECT_EQ(r.exit_code, 1) << c.label << "\n" << r.describe();
    EXPECT_NE(r.out.find("test failed"), std::string::npos) << c.label << "\n" << r.describe();
    EXPECT_NE(r.out.find("level=error"), std::string::npos) << c.label << "\n" << r.describe();
  }
}

// Node lists and rules are read item by item, yet the verdicts are those of
// the whole document: anchors, aliases and merge keys reach across items and
// sections, sections may come in any order, and a later fault still counts.
TEST_F(CheckTest, ReadsItemByItemWithTheVerdictsOfTheWholeDocument) {
  // A valid ss node's fields without a name; cases put "name: x, " in front so they can choose the
  // name or leave it out.
  const std::string ss = "type: ss, server: s, port: 1, cipher: aes-256-gcm, password: p";
  // The two alias-limit cases sit exactly on the boundary. a holds 999 items; counting the list
  // itself, that is 1000 values. b's 1000 aliases to a stand for 1000 × 1000 = 1,000,000 values,
  // which is accepted. The next case adds d: *c, one value more, and must be refused. The
  // fault-order cases require a document-level error to be reported even when a node before it is
  // already broken.
  const std::vector<Verdict> cases = {
      {"a node merged from an earlier one",
       "proxies:\n  - &first {name: a, " + ss + "}\n  - <<: *first\n    name: b\nrules: ['MATCH,b']\n", true},
      {"rules and groups before the nodes they name",
       "rules:\n  - MATCH,G\nproxy-groups:\n  - {name: G, type: select, proxies: [a]}\n"
       "proxies:\n  - {name: a, " + ss + "}\n", true},
      {"a node list given by an alias",
       "spare: &list\n  - {name: a, " + ss + "}\nproxies: *list\nrules: ['MATCH,a']\n", true},
      {"a node list anchored and used again",
       "proxies: &list\n  - {name: a, " + ss + "}\nspare: *list\nrules: ['MATCH,a']\n", true},
      {"a node list from a merged map", "<<: {proxies: [{name: a, " + ss + "}]}\nrules: ['MATCH,a']\n", true},
      {"a broken node list in a merged map under an explicit one",
       "<<: {proxies: [{name: x, type: ss}]}\nproxies: [{name: a, " + ss + "}]\nrules: ['MATCH,a']\n", true},
      {"of a repeated key the first counts",
       "proxies: [{name: a, " + ss + "}]\nproxies: [{name: b, type: carrier-pigeon}]\nrules: ['MATCH,a']\n", true},
      {"a node broken by what it merges",
       "base: &b {type: ss, server: s, port: 1, cipher: rot13, password: p}\nproxies:\n  - {<<: *b, name: a}\n",
       false, "unknown method: rot13"},
      {"a merge of a scalar", "proxies:\n  - {<<: 5, name: a, " + ss + "}\n", false, "map merge requires"},
      {"a node that contains itself", "proxies:\n  - &n {name: a, " + ss + ", self: *n}\n", false,
       "nested too deeply"},
      {"a list that contains itself", "proxies: &l [*l]\n", false, "nested too deeply"},
      // What aliases stand for is counted, each anchor's count kept; the
      // limit is the helper's, so what the helper reads passes here too.
      {"aliases that stand for 1,000,000 values",
       "a: &a [" + repeated("1, ", 998) + "1]\nb: [" + repeated("*a, ", 999) + "*a]\n", true},
      {"aliases that stand for one value more",
       "a: &a [" + repeated("1, ", 998) + "1]\nb: [" + repeated("*a, ", 999) +
           "*a]\nc: &c 1\nd: *c\n",
       false, "yaml: document contains excessive aliasing"},
      {"nine levels of nine aliases in maps", alias_levels("map"), false,
       "yaml: document contains excessive aliasing"},
      {"nine levels of nine aliases in flow sequences", alias_levels("sequence"), false,
       "yaml: document contains excessive aliasing"},
      {"nine levels of nine merge keys", alias_levels("merge"), false,
       "yaml: document contains excessive aliasing"},
      {"nine levels of nine aliases used in a node",
       alias_levels("sequence") + "proxies:\n  - {name: a, " + ss + ", d: *l9}\n", false,
       "yaml: document contains excessive aliasing"},
      {"a syntax error after excessive aliasing", alias_levels("map") + "proxies: [\n", false,
       "yaml: line"},
      {"a node list cut short", with_nodes("  - {name: n3, type: socks5, server: s, port: 1\n"), false, "yaml: "},
      // A fault of the document outranks a fault of a node read before it.
      {"a merge fault after a broken node", "proxies:\n  - {name: a, type: ss}\nlater: {<<: 1}\n", false,
       "map merge requires"},
      {"a rule that is not a line after good ones", with_nodes("rules:\n  - MATCH,DIRECT\n  - [a]\n"), false,
       "into string"},
  };
  // Runs every case in order; the label and description go with any failure.
  expect_verdicts(cases);
}

// The faults a node list read item by item must still find, with the
// message a whole-document read gives.
TEST_F(CheckTest, StreamedNodeListsStayStrict) {
  // The same valid ss fields without a name, spliced after a chosen name.
  const std::string ss = "type: ss, server: s, port: 1, cipher: aes-256-gcm, password: p";
  // 62 brackets is the deepest value field d of a node may hold. The last case wraps it once more
  // and must fail, so shifting the limit by one breaks one of the two.
  const std::string deep = nested(62);
  const std::vector<Verdict> cases = {
      // Syntax inside and after a list whose items were already handed on.
      {"a key indented less inside a node",
       "proxies:\n  - name: a\n    type: socks5\n   server: s\n    port: 1\nrules: ['MATCH,a']\n",
       false, "yaml: line 4: did not find expected '-' indicator"},
      {"a key indented more inside a node",
       "proxies:\n  - name: a\n    type: socks5\n    server: s\n      port: 1\n", false,
       "yaml: line 4: invalid multiline plain key"},
      {"a rule indented less after the node list",
       with_nodes("rules:\n  - MATCH,DIRECT\n - MATCH,n1\n"), false,
       "yaml: line 11: wrong indendation in sequence while in mapping"},
      {"a node list indented with a tab",
       "proxies:\n\t- {name: a, type: socks5, server: s, port: 1}\n", false,
       "yaml: line 2: tab character may not be used as indentation"},
      {"an alias to no anchor", "proxies:\n  - *nowhere\n", false,
       "yaml: line 2: unknown anchor 'nowhere' referenced"},
      {"an alias to no anchor after the nodes", with_nodes("rules: [*nowhere]\n"), false,
       "yaml: line 9: unknown anchor 'nowhere' referenced"},
      // Names: an alias or a merge repeats a node's name unless it renames it.
      {"a node given twice by an alias", "proxies:\n  - &a {name: a, " + ss + "}\n  - *a\n", false,
       "proxy a is the duplicate name"},
      {"a node merged without a new name",
       "proxies:\n  - &a {name: a, " + ss + "}\n  - {<<: [*a], port: 2}\n", false,
       "proxy a is the duplicate name"},
      {"a duplicate in a flow list",
       "proxies: [{name: a, type: socks5, server: s, port: 1}, {name: a, type: socks5, server: s, "
       "port: 1}]\n",
       false, "proxy a is the duplicate name"},
      {"a node name anchored and used by a group",
       "proxies:\n  - {name: &nm a, " + ss +
           "}\nproxy-groups:\n  - {name: G, type: select, proxies: [*nm]}\n"
           "rules: ['MATCH,G']\n",
       true},
      // Missing fields, each with the index of the node.
      {"no name", "proxies:\n  - {" + ss + "}\n", false, "proxy 0: key 'name' missing"},
      {"no type", with_nodes("  - {name: a, server: s, port: 1}\n"), false,
       "proxy 2: missing type"},
      {"no server", "proxies:\n  - {name: a, type: socks5, port: 1}\n", false,
       "proxy 0: key 'server' missing"},
      {"no port", "proxies:\n  - {name: a, type: socks5, server: s}\n", false,
       "proxy 0: key 'port' missing"},
      {"a node that is not a map", "proxies:\n  - [a, b]\n", false, "proxy 0: expected a mapping"},
      {"an empty item", "proxies:\n  -\n", false, "proxy 0: expected a mapping"},
      {"a quoted merge key is an ordinary key",
       "base: &b {" + ss + "}\nproxies:\n  - {'<<': *b, name: a}\n", false,
       "proxy 0: missing type"},
      {"the first of two node lists is broken",
       "proxies: [{name: a, type: ss}]\nproxies: [{name: a, type: socks5, server: s, port: 1}]\n",
       false, "proxy 0: key 'server' missing"},
      {"a node list under a key given by an alias", "k: &k proxies\n*k : [{name: a, type: ss}]\n",
       false, "proxy 0: key 'server' missing"},
      // Nesting is counted from the top of the document, as before.
      {"a node nested as deep as allowed",
       "proxies:\n  - {name: x, type: socks5, server: s, port: 1, d: " + deep +
           "}\nrules: ['MATCH,x']\n",
       true},
      {"a node nested one level deeper",
       "proxies:\n  - {name: x, type: socks5, server: s, port: 1, d: [" + deep + "]}\n", false,
       "nested too deeply"},
  };
  // Every case in order, with its label on failure.
  expect_verdicts(cases);
}

// Only the first document counts, and it is read to its end: a byte that
// is not text fails it, and nesting of any depth ends in the nesting error,
// not in a crash, wherever it is.
TEST_F(CheckTest, ReadsTheFirstDocumentToItsEnd) {
  // Valid ss fields without a name, as in the tests above.
  const std::string ss = "type: ss, server: s, port: 1, cipher: aes-256-gcm, password: p";
  // Only the first document matters. A broken or refused second document, or any bytes after the
  // "..." end marker, leave the verdict as accepted. Faults inside the first document fail it:
  // invalid UTF-8 anywhere, including a comment, a NUL byte, and nesting 100,000 levels deep. Deep
  // nesting must end in the nesting error, wherever it appears.
  const std::vector<Verdict> cases = {
      {"a broken second document", "mixed-port: 0\n---\n[", true},
      {"a refused second document", "mixed-port: 0\n---\nmode: sideways\n", true},
      {"a refused first document", "---\nmode: sideways\n---\nmode: rule\n", false,
       "invalid mode: sideways"},
      {"a byte that is not UTF-8", "mode: rule\nallow-lan: \xff\n", false,
       "yaml: line 2: invalid UTF-8"},
      {"a byte that is not UTF-8 first",
       "\xff"
       "mixed-port: 0\n",
       false, "yaml: line 1: invalid UTF-8"},
      {"a byte that is not UTF-8 in a comment", "mode: rule\n# \xff\n", false,
       "yaml: line 2: invalid UTF-8"},
      {"a NUL byte", std::string("mode: ru\0le\n", 12), false,
       "yaml: line 1: NUL character not allowed"},
      {"a byte that is not UTF-8 in a second document", "mode: rule\n---\n\xff\n", true},
      {"a byte that is not UTF-8 after the end marker", "mode: rule\n...\n\xff\n", true},
      {"100,000 levels", "deep: " + nested(100'000) + "\n", false, "nested too deeply"},
      {"100,000 levels in a node",
       "proxies:\n  - {name: a, " + ss + ", d: " + nested(100'000) + "}\n", false,
       "nested too deeply"},
      // Block nesting indents each level further, so fewer levels.
      {"3,000 block levels",
       [] {
         // Builds a block sequence nested 3,000 levels deep: line i is i spaces then "-". The
         // indentation alone adds up to 1 + 2 + … + 3000 = 4,501,500 spaces, so the text grows
         // with the square of the depth.
         std::string text = "deep:\n";
         for (int i = 1; i <= 3'000; ++i) text += std::string(static_cast<size_t>(i), ' ') + "-\n";
         return text;
       }(),
       false, "nested too deeply"},
      {"an anchor too deep to keep, used near the top",
       "deep: " + nested(100, "&x [1]") + "\nnear: *x\n", false, "nested too deeply"},
      {"an alias to no anchor too deep to keep", "deep: " + nested(100, "*nowhere") + "\n", false,
       "unknown anchor 'nowhere' referenced"},
      {"a syntax error after deep nesting", "deep: " + nested(100) + "\nproxies: [\n", false,
       "yaml: line"},
  };
  // Every case in order, with its label on failure.
  expect_verdicts(cases);
}

// A scalar's style decides whether it is a string: quoted or block scalars
// never decode into numbers or booleans, and only a plain, untagged scalar
// can be null.
TEST_F(CheckTest, ScalarsAreReadByTheirStyle) {
  // Plain 7890 is a number. The same digits double-quoted, single-quoted, or as a literal or
  // folded block become a string, and the int field refuses them. Block-scalar messages are
  // matched only up to the digits, because the value keeps a trailing newline. Plain ~, null,
  // Null, NULL and empty values are all null, and null fields are accepted. Quoting or a !!str tag
  // turns them back into text, which the mode check then refuses.
  const std::vector<Verdict> cases = {
      {"a plain port", "mixed-port: 7890\n", true},
      {"a double-quoted port", "mixed-port: \"7890\"\n", false,
       "cannot unmarshal !!str `7890` into int"},
      {"a single-quoted port", "mixed-port: '7890'\n", false,
       "cannot unmarshal !!str `7890` into int"},
      {"a literal block port", "mixed-port: |\n  7890\n", false, "cannot unmarshal !!str `7890"},
      {"a folded block port", "mixed-port: >\n  7890\n", false, "cannot unmarshal !!str `7890"},
      {"a quoted boolean", "allow-lan: \"true\"\n", false,
       "cannot unmarshal !!str `true` into bool"},
      {"plain nulls", "mixed-port: ~\nmode: null\nlog-level: Null\ndns: NULL\nhosts:\nrules:\n",
       true},
      {"a quoted null is text", "mode: \"~\"\n", false, "invalid mode: ~"},
      {"a quoted null word is text", "mode: 'null'\n", false, "invalid mode: null"},
      {"a tagged empty value is text", "mode: !!str\n", false, "invalid mode: "},
  };
  // Every case in order, with its label on failure.
  expect_verdicts(cases);
}

// 3000 nodes, n0 to n2999. Group G names the first and the last, so the check has to read the
// whole list to resolve both.
TEST_F(CheckTest, LongNodeListsAreCheckedToTheLastNode) {
  std::string list = "proxies:\n";
  for (int i = 0; i < 3000; ++i) {
    list += "  - {name: \"n" + std::to_string(i) + "\", type: trojan, server: 127.0.0.1, port: 1, password: p}\n";
  }
  std::string groups = "proxy-groups:\n  - {name: G, type: select, proxies: [n0, n2999]}\nrules: ['MATCH,G']\n";
  EXPECT_TRUE(run(list + groups).ok());
  // A node appended after n2999 at index 3000 reuses the name n0, so the duplicate is found only
  // by comparing against the very first node.
  auto duplicate = run(list + "  - {name: n0, type: socks5, server: s, port: 1}\n" + groups);
  EXPECT_EQ(duplicate.exit_code, 1) << duplicate.describe();
  EXPECT_NE(duplicate.out.find("proxy n0 is the duplicate name"), std::string::npos) << duplicate.describe();
  // A vless node at index 3000 has no uuid. The message must carry that index, which shows the
  // count is still right after 3000 streamed items.
  auto broken = run(list + "  - {name: last, type: vless, server: s, port: 1}\n" + groups);
  EXPECT_EQ(broken.exit_code, 1) << broken.describe();
  EXPECT_NE(broken.out.find("proxy 3000: key 'uuid' missing"), std::string::npos) << broken.describe();
}

TEST_F(CheckTest, TypeErrorsNameTheLineOfTheValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mode: rule\n\n\nmixed-port: abc\n", "line 4: cannot unmarshal !!str `abc` into int"},
      {with_nodes("rules:\n  - MATCH,DIRECT\n  - {a: 1}\n"), "line 11: cannot unmarshal !!map into string"},
  };
  for (const auto& [config, message] : cases) {
    auto r = run(config);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.out.find(message), std::string::npos) << r.describe();
  }
}

// With geodata-mode false, GEOIP,ZZ passes even though the "dat GEOIP code not in the data" case
// refuses the same code in dat mode.
TEST_F(CheckTest, MmdbModeChecksNoCountryCode) {
  // Only the database itself must load; codes are looked up per connection.
  auto r = run(with_nodes("geodata-mode: false\nrules:\n  - GEOIP,ZZ,DIRECT\n  - MATCH,DIRECT\n"));
  EXPECT_TRUE(r.ok()) << r.describe();
}

// The -f file is read only when it is a regular file (a link to one is
// followed) within the ceiling; anything else fails at once with its cause.
TEST_F(CheckTest, ConfigFileIsReadOnlyWhenRegularAndWithinTheCeiling) {
  // A good config, and a symlink to it, which must be followed and accepted.
  dir.write("good.yaml", with_nodes(""));
  ASSERT_EQ(::symlink(dir.file("good.yaml").c_str(), dir.file("link.yaml").c_str()), 0);
  // A FIFO would block a reader, so the check has to refuse it by its type, before it reads
  // anything.
  ASSERT_EQ(::mkfifo(dir.file("fifo.yaml").c_str(), 0600), 0);
  dir.mkdir("folder.yaml");
  // Two sparse files: one exactly kConfigCeiling bytes long, which is read and fails as YAML, and
  // one a single byte larger, refused by size before any read.
  write_sparse_file(dir.file("ceiling.yaml"), kConfigCeiling);
  write_sparse_file(dir.file("over.yaml"), kConfigCeiling + 1);
  struct FileCase {
    std::string path;
    bool ok;
    std::string says;  // part of the refusal's message
  };
  // A missing file fails at open. A FIFO and /dev/zero fail as not regular files, and a folder as
  // a directory. Each message names the path as given, with its cause.
  const std::vector<FileCase> cases = {
      {dir.file("nothing-here.yaml"), false,
       "open " + dir.file("nothing-here.yaml") + ": no such file or directory"},
      {dir.file("link.yaml"), true, ""},
      {dir.file("fifo.yaml"), false, "read " + dir.file("fifo.yaml") + ": not a regular file"},
      {"/dev/zero", false, "read /dev/zero: not a regular file"},
      {dir.file("folder.yaml"), false, "read " + dir.file("folder.yaml") + ": is a directory"},
      // Read whole: its zero bytes fail the YAML.
      {dir.file("ceiling.yaml"), false, "NUL character not allowed"},
      {dir.file("over.yaml"), false, "read " + dir.file("over.yaml") + ": file too large"},
  };
  // check() is called directly with each path, so config.yaml is never written and the file under
  // test is the only config read.
  for (const auto& c : cases) {
    auto r = check(dir.path(), c.path);
    EXPECT_EQ(r.ok(), c.ok) << c.path << "\n" << r.describe();
    if (c.ok) continue;
    EXPECT_EQ(r.exit_code, 1) << c.path << "\n" << r.describe();
    EXPECT_NE(r.out.find("test failed"), std::string::npos) << c.path << "\n" << r.describe();
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.path << "\n" << r.describe();
  }
}

// The rule-data check of the geodata update: GEOSITE and GEOIP in both modes.
TEST(CheckRuleData, VerdictsOnEveryFixtureInBothModes) {
  // Rule-data files are swapped one at a time into an otherwise good set, and each set is checked
  // in both geodata modes.
  SKIP_UNLESS_STANDIN();
  struct DataCase {
    std::string file;     // the file replaced in an otherwise good set
    std::string variant;  // a fixture ("good", "truncated", "empty", "missing-cn"), or "absent",
                          // "fifo", "folder" or "too-large" (one byte past the ceiling)
    bool dat_ok;          // verdict with geodata-mode true
    bool mmdb_ok;         // verdict with geodata-mode false
  };
  // 1 good case, plus 7 faults for each of geosite.dat and geoip.dat, plus 6 for country.mmdb,
  // makes 21 cases and 42 checks. A bad geosite.dat fails both modes, since GEOSITE rules need it
  // in either. A bad geoip.dat fails only dat mode, and a bad country.mmdb only mmdb mode, because
  // each mode reads only its own GEOIP file.
  std::vector<DataCase> cases = {{"geosite.dat", "good", true, true}};
  for (const char* v :
       {"truncated", "empty", "missing-cn", "absent", "fifo", "folder", "too-large"}) {
    cases.push_back({"geosite.dat", v, false, false});
    cases.push_back({"geoip.dat", v, false, true});
  }
  for (const char* v : {"truncated", "empty", "absent", "fifo", "folder", "too-large"})
    cases.push_back({"country.mmdb", v, true, false});
  // Files that are not read fail at once, with their cause.
  const std::map<std::string, std::string> cause = {{"fifo", "not a regular file"},
                                                    {"folder", "is a directory"},
                                                    {"too-large", "file too large"}};

  // Each case runs in both modes, and each run has its own folder.
  for (const auto& c : cases) {
    for (bool dat : {true, false}) {
      // A fresh folder per run, so a file swapped in or removed by one run cannot reach the next.
      TempDir dir("standin-data");
      install_geodata(dir.path());
      std::string target = dir.file(c.file);
      ::unlink(target.c_str());
      // Builds the variant in place of the removed file. "absent" leaves the path empty, and any
      // other variant name is copied from the fixture of that name.
      if (c.variant == "fifo") {
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      } else if (c.variant == "folder") {
        dir.mkdir(c.file);
      } else if (c.variant == "too-large") {
        write_sparse_file(target, kRuleDataCeiling + 1);
      } else if (c.variant != "absent") {
        copy_file(geodata(c.variant, c.file), target);
      }
      // JSON config with automatic rule-data updates off and the mode set per run. Its GEOSITE,cn
      // and GEOIP,CN rules make the check load both kinds of data.
      std::string config = std::string("{\"mixed-port\":0,\"geo-auto-update\":false,\"geodata-mode\":") +
                           (dat ? "true" : "false") +
                           ",\"rules\":[\"GEOSITE,cn,DIRECT\",\"GEOIP,CN,DIRECT\",\"MATCH,DIRECT\"]}";
      dir.write("validate.json", config);
      // A fixture's bytes; of the others (never read here: a FIFO would block) their kind and size.
      auto state = [&] {
        struct stat st {};
        if (c.variant == "fifo" || c.variant == "folder" || c.variant == "too-large")
          return std::optional<std::string>(::lstat(target.c_str(), &st) == 0
                                                ? std::to_string(st.st_mode) + " " +
                                                      std::to_string(st.st_size)
                                                : "gone");
        return read_file(target);
      };
      auto before = state();
      auto r = check(dir.path(), dir.file("validate.json"));
      // Picks the verdict for the mode of this run from the case's two flags.
      bool expected = dat ? c.dat_ok : c.mmdb_ok;
      EXPECT_EQ(r.ok(), expected) << c.file << " " << c.variant << (dat ? " dat" : " mmdb") << "\n" << r.describe();
      // The cause is matched only for an expected refusal of a file that is never read. It must
      // follow the full target path, as in "<path>: is a directory".
      if (auto why = cause.find(c.variant); !expected && why != cause.end()) {
        EXPECT_NE(r.out.find(target + ": " + why->second), std::string::npos) << r.describe();
      }
      // The check never rewrites or removes rule data.
      EXPECT_EQ(state(), before) << c.file << " " << c.variant;
    }
  }
}

// Rule data stored as GeoSite.dat and Country.mmdb must still be found; only those two files are
// in the folder.
TEST(CheckRuleData, RuleDataIsFoundWhateverItsLetterCase) {
  SKIP_UNLESS_STANDIN();
  TempDir dir("standin-data");
  copy_file(geodata("good", "geosite.dat"), dir.file("GeoSite.dat"));
  copy_file(geodata("good", "country.mmdb"), dir.file("Country.mmdb"));
  dir.write("c.yaml", "rules:\n  - GEOSITE,cn,DIRECT\n  - GEOIP,CN,DIRECT\n  - MATCH,DIRECT\n");
  auto r = check(dir.path(), dir.file("c.yaml"));
  EXPECT_TRUE(r.ok()) << r.describe();
}

// A folder with no rule data at all. GEOIP,LAN needs none, so it passes in both modes. GEOIP,CN
// needs a lookup and must exit with 1 in each mode.
TEST(CheckRuleData, LanNeedsNoDataButCountryCodesDo) {
  SKIP_UNLESS_STANDIN();
  TempDir empty("standin-nodata");
  for (const char* mode : {"true", "false"}) {
    empty.write("lan.yaml", std::string("geodata-mode: ") + mode + "\nrules:\n  - GEOIP,LAN,DIRECT\n  - MATCH,DIRECT\n");
    EXPECT_TRUE(check(empty.path(), empty.file("lan.yaml")).ok()) << mode;
    empty.write("cn.yaml", std::string("geodata-mode: ") + mode + "\nrules:\n  - GEOIP,CN,DIRECT\n");
    EXPECT_EQ(check(empty.path(), empty.file("cn.yaml")).exit_code, 1) << mode;
  }
}

// The provider file holds a broken node, but only the file path in config.yaml is checked, so the
// verdict is still accepted.
TEST_F(CheckTest, ProviderFilesAreNotReadByTheCheck) {
  dir.write("providers/nodes.yaml", "proxies: [ {name: broken, type: ss} ]\n");
  auto r = run(with_nodes("proxy-providers:\n  nodes: {type: file, path: providers/nodes.yaml}\n"
                          "proxy-groups:\n  - {name: PROXY, type: select, use: [nodes]}\nrules: ['MATCH,PROXY']\n"));
  EXPECT_TRUE(r.ok()) << r.describe();
}

// -v must succeed and report the version. An unknown flag and "-d" with no value must both exit
// with 2, the usage code that sets them apart from a refused config's 1.
TEST(CheckCommandLine, VersionAndUsage) {
  SKIP_UNLESS_STANDIN();
  auto v = run_program(core_path(), {"-v"});
  ASSERT_TRUE(v.ok()) << v.describe();
  // The first word that begins with "v" and a digit is the version.
  auto m = regex_search(R"((?:^|\s)(v[0-9]\S*))", v.out);
  ASSERT_TRUE(m.has_value()) << v.out;
  EXPECT_EQ((*m)[1], "v1.19.0-standin");

  auto unknown = run_program(core_path(), {"-x"});
  EXPECT_EQ(unknown.exit_code, 2) << unknown.describe();
  EXPECT_NE(unknown.err.find("flag provided but not defined: -x"), std::string::npos);

  auto missing = run_program(core_path(), {"-t", "-d"});
  EXPECT_EQ(missing.exit_code, 2) << missing.describe();
}

// The switch fails the check when set to "1". Set to "0", the check passes, so its value counts,
// not just its presence.
TEST_F(CheckTest, FaultSwitchCheckFails) {
  auto r = run(with_nodes(""), {{"MIHOMO_STANDIN_CHECK_FAIL", "1"}});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  auto off = run(with_nodes(""), {{"MIHOMO_STANDIN_CHECK_FAIL", "0"}});
  EXPECT_TRUE(off.ok()) << off.describe();
}

// A 1.2-second sleep switch must stretch the whole run to at least 1200 ms and still pass.
TEST_F(CheckTest, FaultSwitchCheckSleeps) {
  auto start = std::chrono::steady_clock::now();
  auto r = run(with_nodes(""), {{"MIHOMO_STANDIN_CHECK_SLEEP", "1.2"}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_GE(took, 1200ms);

  // A caller's deadline ends the sleeping check.
  dir.write("config.yaml", with_nodes(""));
  // run() cannot set a deadline, so the program is started directly with a 500 ms timeout against
  // a 30-second sleep. It must be reported as timed out.
  qorvane::testing::RunOptions options;
  options.env = {{"MIHOMO_STANDIN_CHECK_SLEEP", "30"}};
  options.timeout = 500ms;
  auto cut = run_program(core_path(), {"-t", "-d", dir.path(), "-f", dir.file("config.yaml")}, options);
  EXPECT_TRUE(cut.timed_out);
}

// The delete switch removes geoip.dat, yet the check passes: the verdict is on data the check had
// already read. geosite.dat, which was not named, stays.
TEST_F(CheckTest, FaultSwitchDeletesRuleData) {
  const std::string config = "geodata-mode: true\nrules:\n  - GEOSITE,cn,DIRECT\n  - GEOIP,CN,DIRECT\n  - MATCH,DIRECT\n";
  auto r = run(config, {{"MIHOMO_STANDIN_CHECK_DELETE", "geoip.dat"}});
  // The verdict is about the data the check read; the file is gone afterwards.
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_FALSE(dir.exists("geoip.dat"));
  EXPECT_TRUE(dir.exists("geosite.dat"));

  // Only a plain file name in the folder counts.
  TempDir outside("standin-outside");
  outside.write("keep.dat", "x");
  // A relative path from the check folder up one level and into the other temp folder, reaching
  // its keep.dat when both folders share a parent. A name like this is not a plain file name, so
  // nothing may be deleted.
  std::string escape = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/keep.dat";
  run(config, {{"MIHOMO_STANDIN_CHECK_DELETE", escape}});
  EXPECT_TRUE(outside.exists("keep.dat"));
}

// With only a file name, the replace switch writes new, non-empty data that differs from the good
// fixture. With "name=source", it copies that source exactly.
TEST_F(CheckTest, FaultSwitchReplacesRuleData) {
  const std::string config = "rules:\n  - GEOSITE,cn,DIRECT\n  - MATCH,DIRECT\n";
  auto r = run(config, {{"MIHOMO_STANDIN_CHECK_REPLACE", "geosite.dat"}});
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(dir.read("geosite.dat"), read_file(geodata("good", "geosite.dat")));
  EXPECT_FALSE(dir.read("geosite.dat").value_or("").empty());

  std::string source = geodata("missing-cn", "geosite.dat");
  // Puts the missing-cn fixture in place. The check that follows has a GEOSITE,cn rule, so it must
  // fail.
  run(config, {{"MIHOMO_STANDIN_CHECK_REPLACE", "geosite.dat=" + source}});
  EXPECT_EQ(dir.read("geosite.dat"), read_file(source));
  // The replaced data lacks cn, so the next check fails.
  EXPECT_EQ(run(config).exit_code, 1);
}

// The fixtures are exactly what the checked-in generator writes.
TEST(GeodataFixtures, GeneratorReproducesThemByteForByte) {
  // Runs the generator script with python3 into a fresh folder, then compares it with the fixtures
  // that are checked in.
  TempDir out("geodata-gen");
  std::string script = std::string(QORVANE_TEST_DATA) + "/geodata/generate.py";
  auto r = run_program("python3", {script, out.path()});
  ASSERT_TRUE(r.ok()) << r.describe();
  size_t compared = 0;
  for (const char* variant : {"good", "truncated", "empty", "missing-cn"}) {
    std::string folder = std::string(QORVANE_TEST_DATA) + "/geodata/" + variant;
    DIR* d = ::opendir(folder.c_str());
    ASSERT_NE(d, nullptr) << folder;
    // Every entry of each fixture folder except "." and ".." must exist in the generated tree with
    // identical bytes; a missing generated file is reported on its own.
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      auto checked_in = read_file(folder + "/" + name);
      auto generated = out.read(std::string(variant) + "/" + name);
      EXPECT_TRUE(generated.has_value()) << variant << "/" << name;
      EXPECT_EQ(checked_in, generated) << variant << "/" << name;
      ++compared;
    }
    ::closedir(d);
  }
  // 22 files across the four variant folders. Adding or removing a fixture without updating this
  // count fails the test.
  EXPECT_EQ(compared, 22u);
  // Each checksum file names its file after the digest.
  auto sum = read_file(std::string(QORVANE_TEST_DATA) + "/geodata/good/geoip.dat.sha256sum").value_or("");
  // The whole checksum file must be one line: 64 lowercase hex digits, two spaces, the file name
  // and a newline.
  EXPECT_TRUE(regex_search(R"(^[0-9a-f]{64}  geoip\.dat\n$)", sum).has_value()) << sum;
}

}  // namespace
}  // namespace standin_test
