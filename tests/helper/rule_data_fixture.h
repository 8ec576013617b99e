// A loopback HTTPS source of rule data signed by a test CA that curl trusts
// through CURL_CA_BUNDLE, the rule-data fixtures, and runtime folders that
// hold them with the bundled core.
#pragma once

#include <map>
#include <string>

#include "helper/rule_data_source.h"
#include "support/fake_core.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace qorvane::testing {

// The bytes of a fixture file: variant "good", "truncated", "empty" or "missing-cn".
inline std::string rule_fixture(const std::string& variant, const std::string& name) {
  return read_file(std::string(QORVANE_TEST_DATA) + "/geodata/" + variant + "/" + name).value();
}

inline std::string bundled_core() {
  return std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/mihomo";
}

struct RuleSource {
  TestCa ca;
  TestCertificate leaf = ca.leaf(LeafKind::valid);
  TestServer server{leaf};
  TempDir dir{"qorvane-rule-source"};
  std::string ca_file = ca.write_pem(dir.path());

  RuleSource() { server.start(); }

  // Serves bytes as prefix/name with a checksum file in the usual form beside it.
  void serve_bytes(const std::string& name, const std::string& bytes,
                   const std::string& prefix = "/base") {
    server.on(prefix + "/" + name, answer(bytes));
    server.on(prefix + "/" + name + ".sha256sum",
              ScriptedAnswer::text(sha256_hex(bytes) + "  " + name + "\n"));
  }
  void serve(const std::string& name, const std::string& variant = "good",
             const std::string& prefix = "/base") {
    serve_bytes(name, rule_fixture(variant, name), prefix);
  }
  void serve_all(const std::string& variant = "good", const std::string& prefix = "/base") {
    for (std::string_view name : kRuleDataNames) serve(std::string(name), variant, prefix);
  }
  static ScriptedAnswer answer(const std::string& bytes) {
    ScriptedAnswer a = ScriptedAnswer::text(bytes);
    a.content_type = "application/octet-stream";
    return a;
  }

  std::string base(const std::string& prefix = "/base") const { return server.url(prefix); }
  // The environment a run against this source needs.
  EnvChanges env(const std::string& prefix = "/base") const {
    return {{"CURL_CA_BUNDLE", ca_file}, {"GEODATA_BASE", base(prefix)}};
  }
  size_t requests_for(const std::string& path) const { return server.requests_for(path).size(); }
};

// A runtime folder with the bundled core and, per name, a fixture variant
// ("" leaves the file out).
struct RuleHome {
  TempDir root{"qorvane-rule-home"};
  std::string home = root.mkdir("home");
  std::string tmp = root.mkdir("tmp");

  RuleHome() : RuleHome({}) {}
  explicit RuleHome(std::initializer_list<std::pair<std::string, std::string>> changes) {
    std::map<std::string, std::string> variants(changes.begin(), changes.end());
    write_script(home, "mihomo", "exec '" + bundled_core() + "' \"$@\"\n");
    for (std::string_view n : kRuleDataNames) {
      std::string name(n);
      auto it = variants.find(name);
      std::string variant = it == variants.end() ? "good" : it->second;
      if (!variant.empty()) write_file(file(name), rule_fixture(variant, name));
    }
  }
  std::string file(const std::string& name) const { return home + "/" + name; }
  // Every entry of home: what a run may change or leave behind.
  std::map<std::string, std::string> snapshot() const { return folder_snapshot(home); }
};

}  // namespace qorvane::testing
