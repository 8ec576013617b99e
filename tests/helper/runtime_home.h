// A runtime folder for tests of the core-facing commands: the bundled helper,
// stand-in core and service scripts, a configuration on free loopback ports,
// rule data, a subscription, and a core started and stopped by mihomoctl.sh.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "helper/core_control.h"
#include "support/crash_point.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::testing {

inline std::string bundle_file(const std::string& relative) {
  return std::string(QORVANE_BUNDLE_CONTENTS) + "/" + relative;
}
inline std::string helper_program() {
  return bundle_file("MacOS/qorvane-helper");
}

// Three subscription nodes and a "direct" one, as a provider file.
inline const char kSubscription[] =
    "proxies:\n"
    "  - {name: a, type: ss, server: 127.0.0.1, port: 1001, cipher: aes-128-gcm, password: x}\n"
    "  - {name: b, type: trojan, server: 127.0.0.1, port: 1002, password: y, udp: true}\n"
    "  - {name: c, type: vmess, server: 127.0.0.1, port: 1003, uuid: "
    "9c1d2e3f-1111-4222-8333-944400000000, "
    "alterId: 0, cipher: auto}\n"
    "  - {name: d, type: direct}\n";

// A node of the user's own, as node-manager save takes it.
inline const std::string kCustomNode =
    R"({"name":"mine","type":"ss","server":"127.0.0.1","port":2001,"cipher":"aes-128-gcm","password":"p"})";

class RuntimeHome {
 public:
  RuntimeHome() {
    controller_port = free_loopback_port();
    do mixed_port = free_loopback_port();
    while (mixed_port == controller_port);
    home = env_.runtime();
    std::filesystem::create_directories(home + "/providers");
    std::filesystem::create_symlink(bundle_file("MacOS/mihomo"), home + "/mihomo");
    std::filesystem::create_symlink(helper_program(), home + "/qorvane-helper");
    for (const char* script :
         {"mihomoctl.sh", "proxyctl.sh", "tun.sh", "verify_node.sh", "refresh-geodata.sh"})
      write_file(home + "/" + script,
                 read_file(bundle_file(std::string("Resources/runtime/") + script)).value(), 0755);
    for (const char* data : {"geoip.dat", "geosite.dat", "country.mmdb"})
      write_file(home + "/" + data,
                 read_file(std::string(QORVANE_TEST_DATA) + "/geodata/good/" + data).value());
    write_file(home + "/.api-secret", secret + "\n", 0600);
    write_file(home + "/config.yaml", config_text(), 0600);
    write_file(home + "/providers/subscription.yaml", kSubscription, 0600);
    write_file(home + "/providers/nodes.yaml", kSubscription, 0600);
    env_.env().set("MIHOMO_API", controller());
  }
  ~RuntimeHome() { kill_core(); }
  RuntimeHome(const RuntimeHome&) = delete;
  RuntimeHome& operator=(const RuntimeHome&) = delete;

  std::string controller() const { return "127.0.0.1:" + std::to_string(controller_port); }
  std::string path(const std::string& relative) const { return home + "/" + relative; }
  EnvOverride& env() { return env_.env(); }

  // The configuration: its proxies, proxy-groups and dns blocks in the YAML writer's form.
  std::string config_text() const {
    return "mixed-port: " + std::to_string(mixed_port) +
           "\nexternal-controller: 127.0.0.1:" + std::to_string(controller_port) +
           "\nsecret: \"__API_SECRET__\"\nmode: rule\nlog-level: info\n"
           "proxy-providers:\n  nodes:\n    type: file\n    path: ./providers/nodes.yaml\n"
           "proxies:\n  - name: \"home-proxy\"\n    type: \"http\"\n    server: \"127.0.0.1\"\n    "
           "port: 1\n"
           "proxy-groups:\n"
           "  - name: \"PROXY\"\n    type: \"select\"\n    use: [\"nodes\"]\n"
           "  - name: \"手动选择\"\n    type: \"select\"\n    use: [\"nodes\"]\n"
           "\n# routing\n"
           "rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT\n  - GEOIP,CN,DIRECT\n  - MATCH,PROXY\n"
           "dns:\n  enable: false\n  nameserver: [\"223.5.5.5\"]\n";
  }

  // bash SCRIPT WORDS... in the runtime folder, with extra environment.
  ProgramResult script(const std::string& name, const std::vector<std::string>& words,
                       const EnvChanges& extra = {}) {
    RunOptions options;
    options.env = extra;
    options.timeout = std::chrono::seconds(40);
    std::vector<std::string> args{path(name)};
    args.insert(args.end(), words.begin(), words.end());
    return run_program("/bin/bash", args, options);
  }

  // qorvane-helper WORDS... --home HOME with input on standard input.
  ProgramResult helper(std::vector<std::string> words, const std::string& input = "",
                       const EnvChanges& extra = {}) {
    RunOptions options;
    options.stdin_text = input;
    options.env = extra;
    options.timeout = std::chrono::seconds(60);
    words.push_back("--home");
    words.push_back(home);
    return run_program(helper_program(), words, options);
  }

  void start_core(const EnvChanges& extra = {}) {
    ProgramResult r = script("mihomoctl.sh", {"start"}, extra);
    ASSERT_TRUE(r.ok()) << r.describe() << "\nlog:\n" << read_file(path("mihomo.log")).value_or("");
    ASSERT_TRUE(core_is_running(home));
  }

  std::optional<pid_t> core_pid() const {
    auto text = read_file(home + "/.mihomo.pid");
    if (!text || text->empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(*text));
  }

  // What the running core's controller answers, parsed; null when it does not.
  JsonValue api_json(const std::string& target) const {
    runtime::ControllerRequest request;
    request.address = controller();
    request.path = target;
    request.secret = secret;
    auto answer = ask_controller(request, std::chrono::seconds(5));
    if (!answer || answer->status != 200) return JsonValue();
    auto parsed = parse_json(answer->body);
    return parsed ? *parsed : JsonValue();
  }

  // Names the core's "nodes" provider lists, in order.
  std::vector<std::string> loaded_names() const {
    std::vector<std::string> names;
    JsonValue list = api_json("/providers/proxies/nodes");
    if (const JsonValue* proxies = list.get("proxies"); proxies != nullptr && proxies->is_array())
      for (const JsonValue& entry : proxies->as_array())
        if (const std::string* name = entry.get_string("name")) names.push_back(*name);
    return names;
  }

  std::string group_choice(const std::string& group = "PROXY") const {
    JsonValue answer = api_json("/proxies/" + group);
    const std::string* now = answer.get_string("now");
    return now != nullptr ? *now : std::string("<none>");
  }

  void kill_core() {
    auto pid = core_pid();
    if (!pid || *pid <= 1) return;
    ::kill(*pid, SIGKILL);
    wait_gone(*pid, std::chrono::seconds(5));
    ::unlink((home + "/.mihomo.pid").c_str());
  }

  // The programs, scripts and rule data the fixture puts in, and the core's
  // log and pid file: no transaction of the node and chain files touches them.
  static bool is_fixture_entry(const std::string& relative) {
    static const char* const kFixture[] = {
        "mihomo",      "qorvane-helper", "mihomoctl.sh",       "proxyctl.sh",
        "tun.sh",      "verify_node.sh", "refresh-geodata.sh", "mihomo.log",
        ".mihomo.pid", "geoip.dat",      "geosite.dat",        "country.mmdb"};
    for (const char* name : kFixture)
      if (relative == name) return true;
    return false;
  }

  // Every file the transactions may touch, with its bytes, and any other
  // entry that appeared (a leftover check folder shows up here).
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
      std::string relative = entry.path().lexically_relative(home).string();
      if (is_fixture_entry(relative)) continue;
      tree[relative] = entry.is_directory()
                           ? "dir"
                           : "file:" + read_file(entry.path().string()).value_or("<unreadable>");
    }
    return tree;
  }

  // The keys whose entries differ between two files() maps (gtest's own
  // diff of whole maps is far too slow for them).
  static std::string differences(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
    return state_differences(a, b);
  }

  std::string home;
  uint16_t controller_port = 0;
  uint16_t mixed_port = 0;
  std::string secret = "0123456789abcdef";

 private:
  IsolatedEnv env_;
};

}  // namespace qorvane::testing
