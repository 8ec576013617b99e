// A runtime folder as the runtime preparation leaves it (the real service
// scripts and configuration template, the bundled helper and core, three
// nodes), for the end-to-end tests on the fixed ports; the core is killed
// at the end whatever happened.
#pragma once

#include <signal.h>

#include <filesystem>
#include <string>

#include "app/system.h"
#include "support/bundled_core.h"
#include "support/temp_dir.h"

namespace qorvane::app::scripted {

namespace qt = qorvane::testing;

inline constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

inline const char kNodes[] =
    "proxies:\n"
    "  - {name: a, type: ss, server: 127.0.0.1, port: 1001, cipher: aes-128-gcm, password: x}\n"
    "  - {name: b, type: trojan, server: 127.0.0.1, port: 1002, password: y}\n"
    "  - {name: Tokyo 01, type: ss, server: 127.0.0.1, port: 1003, cipher: aes-128-gcm, "
    "password: z}\n";

inline const char kNewSubscription[] =
    "proxies:\n"
    "  - {name: x, type: ss, server: 127.0.0.1, port: 1011, cipher: aes-128-gcm, password: x}\n"
    "  - {name: y, type: ss, server: 127.0.0.1, port: 1012, cipher: aes-128-gcm, password: y}\n";

inline std::string bundle(const std::string& relative) {
  return std::string(QORVANE_BUNDLE_CONTENTS) + "/" + relative;
}

// The runtime folder as the runtime preparation leaves it, with the
// shipped configuration template; the core is killed at the end whatever
// happened.
class Runtime {
 public:
  Runtime() {
    const std::string& dir = config_dir();
    std::filesystem::create_directories(dir + "/providers");
    qt::prepare_core_home(dir);
    std::filesystem::create_symlink(bundle("MacOS/qorvane-helper"), dir + "/qorvane-helper");
    for (const char* script : {"mihomoctl.sh", "proxyctl.sh", "tun.sh", "verify_node.sh"})
      qt::write_file(dir + "/" + script,
                     qt::read_file(bundle(std::string("Resources/runtime/") + script)).value(),
                     0755);
    qt::write_file(dir + "/config.yaml",
                   qt::read_file(bundle("Resources/runtime/config.template.yaml")).value(), 0600);
    qt::write_file(dir + "/.api-secret", std::string(kSecret) + "\n", 0600);
    qt::write_file(dir + "/providers/subscription.yaml", kNodes, 0600);
    qt::write_file(dir + "/providers/nodes.yaml", kNodes, 0600);
  }
  ~Runtime() {
    std::optional<std::string> pid = qt::read_file(config_dir() + "/.mihomo.pid");
    if (pid && !pid->empty()) ::kill(static_cast<pid_t>(std::stol(*pid)), SIGKILL);
    std::filesystem::remove_all(config_dir());
    std::filesystem::create_directories(config_dir());
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::string log() const { return qt::read_file(config_dir() + "/mihomo.log").value_or(""); }
};

}  // namespace qorvane::app::scripted
