// Configurations of isolated test sessions: the latency session serves only
// the core's controller on a private port, the download session only a
// mixed proxy port whose one rule sends everything through the tested node.
// Both carry the same DNS section and the runtime folder's node list.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qorvane {

// The proxy group of a download session; its one member is the tested node.
inline constexpr char kSpeedTestGroup[] = "ZOMRA_SPEED_TEST";

// Two plain-DNS resolvers (IPv4 texts) the session core resolves the
// DNS-over-HTTPS host with. QORVANE_SESSION_BOOTSTRAP_RESOLVERS ("A,B")
// overrides the built-in pair; any other form keeps it.
std::array<std::string, 2> session_bootstrap_resolvers();

// enable, listen, ipv6, enhanced-mode, respect-rules, default-nameserver,
// nameserver, proxy-server-nameserver, direct-nameserver.
JsonValue session_dns_section();

// Controller on 127.0.0.1:port guarded by secret, no proxy port, every node
// of nodes (the chain proxies already appended when the chain is on).
JsonValue latency_session_config(uint16_t port, const std::string& secret, const JsonArray& nodes);

// Mixed port on 127.0.0.1:port, one select group holding name, and the
// rule MATCH to that group. nodes already holds a node called name.
JsonValue download_session_config(uint16_t port, const JsonArray& nodes, const std::string& name);

// Writes the configuration as YAML and one line feed to folder/config.yaml
// (atomically, mode 0600); gives that path, or the message of a failed write.
Result<std::string, std::string> write_session_config(const std::string& folder,
                                                      const JsonValue& config);

}  // namespace qorvane
