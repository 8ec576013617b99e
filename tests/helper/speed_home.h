// A runtime folder for the node tests: the stand-in core, a test CA trusted
// by the helper's certificate check (SSL_CERT_FILE) and by curl
// (CURL_CA_BUNDLE), and three local nodes: a live one whose server speaks
// TLS and serves the download sample, a live one that only accepts, and a
// dead one on a refused port. The test URLs point at the TLS server.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "helper/runtime_home.h"
#include "support/http_server.h"
#include "support/raw_server.h"
#include "support/run_program.h"
#include "support/test_certs.h"

namespace qorvane::testing {

inline const char kLiveTls[] = "live-tls";
inline const char kLivePlain[] = "live plain";
inline const char kDeadTls[] = "dead tls/1";

class SpeedHome {
 public:
  SpeedHome() : tls(ca.leaf(LeafKind::valid)), plain("") {
    tls.on("/__down", ScriptedAnswer::bytes(1'000'000));
    tls.on("/generate_204", ScriptedAnswer::text("", 204));
    tls.start();
    tmp = std::getenv("TMPDIR");
    std::string ca_file = ca.write_pem(rt.path(".."));
    rt.env().set("SSL_CERT_FILE", ca_file);
    rt.env().set("SSL_CERT_DIR", tmp);
    rt.env().set("CURL_CA_BUNDLE", ca_file);
    rt.env().set("QORVANE_LATENCY_TEST_URL", tls.url("/generate_204"));
    rt.env().set("QORVANE_DOWNLOAD_SAMPLE_URL", tls.url("/__down?bytes=1000000"));
    write_file(rt.path("providers/nodes.yaml"), nodes_yaml(), 0600);
  }

  std::string nodes_yaml() const {
    return "proxies:\n"
           "  - {name: " +
           std::string(kLiveTls) +
           ", type: trojan, server: 127.0.0.1, port: " + std::to_string(tls.port()) +
           ", password: x, sni: localhost}\n"
           "  - {name: " +
           kLivePlain + ", type: ss, server: 127.0.0.1, port: " + std::to_string(plain.port()) +
           ", cipher: aes-128-gcm, password: x}\n"
           "  - {name: " +
           kDeadTls + ", type: trojan, server: 127.0.0.1, port: " + std::to_string(dead.port()) +
           ", password: y, sni: localhost}\n";
  }

  void chain_on(const std::string& entry, const std::string& exit) {
    write_file(rt.path(".zomra-chain.json"),
               R"({"enabled":true,"entry":")" + entry + R"(","exit":")" + exit + R"("})", 0600);
  }

  // node-speed WORDS... --home HOME in English.
  ProgramResult speed(const std::vector<std::string>& words, const EnvChanges& extra = {}) {
    std::vector<std::string> all{"node-speed"};
    all.insert(all.end(), words.begin(), words.end());
    EnvChanges env{{"QORVANE_LANG", "en"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return rt.helper(all, "", env);
  }

  // The one JSON line of a run.
  static JsonValue answer(const ProgramResult& run) {
    EXPECT_EQ(run.out.empty() ? '\0' : run.out.back(), '\n') << run.describe();
    auto parsed = parse_json(run.out);
    EXPECT_TRUE(parsed.ok()) << run.describe();
    return parsed.ok() ? *parsed : JsonValue();
  }

  // What the runs left in the temporary folder (session folders included).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Live processes started on a session folder of this home's temporary folder.
  std::vector<pid_t> session_cores() const {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      auto cmdline = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
      if (!cmdline) continue;
      for (char& c : *cmdline)
        if (c == '\0') c = ' ';
      if (cmdline->find(tmp + "/zomra-") != std::string::npos &&
          !process_gone(static_cast<pid_t>(pid)))
        pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
  }

  RuntimeHome rt;
  TestCa ca;
  TestServer tls;
  RawServer plain;
  ClosedPort dead;
  std::string tmp;
};

}  // namespace qorvane::testing
