#include "model/session_config.h"

#include <optional>
#include <string_view>

#include "base/environment.h"
#include "base/file_io.h"
#include "model/chain.h"
#include "model/config_file.h"
#include "model/yaml.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

// Public resolvers reachable where the product's users are.
constexpr const char* kDefaultBootstrapResolvers[] = {"223.5.5.5", "119.29.29.29"};

JsonValue text(std::string value) {
  return json_string(std::move(value));
}

JsonValue one_text_list(std::string value) {
  JsonValue list = JsonValue::array();
  list.push_back(text(std::move(value)));
  return list;
}

}  // namespace

// The built-in pair stands unless the variable splits at exactly one comma into two non-empty
// parts. "A,B" gives {"A","B"}, while "A", "A,B,C" and ",B" keep the defaults. The parts are
// neither trimmed nor checked, so "A, B" keeps its space.
std::array<std::string, 2> session_bootstrap_resolvers() {
  std::array<std::string, 2> resolvers{kDefaultBootstrapResolvers[0],
                                       kDefaultBootstrapResolvers[1]};
  std::optional<std::string> value = environment_value("QORVANE_SESSION_BOOTSTRAP_RESOLVERS");
  if (!value) return resolvers;
  std::string_view given = *value;
  size_t comma = given.find(',');
  if (comma == std::string_view::npos || given.find(',', comma + 1) != std::string_view::npos)
    return resolvers;
  std::string_view first = given.substr(0, comma), second = given.substr(comma + 1);
  if (first.empty() || second.empty()) return resolvers;
  return {std::string(first), std::string(second)};
}

JsonValue session_dns_section() {
  JsonValue dns = JsonValue::object();
  dns.set("enable", JsonValue::boolean(true));
  dns.set("listen", text("127.0.0.1:0"));
  dns.set("ipv6", JsonValue::boolean(false));
  dns.set("enhanced-mode", text("redir-host"));
  dns.set("respect-rules", JsonValue::boolean(false));
  JsonValue bootstrap = JsonValue::array();
  // The order of the pair is kept in default-nameserver.
  for (std::string& resolver : session_bootstrap_resolvers()) bootstrap.push_back(text(resolver));
  dns.set("default-nameserver", std::move(bootstrap));
  // The URL is computed once and used for all three upstream lists.
  const std::string doh = doh_resolver_url();
  dns.set("nameserver", one_text_list(doh));
  dns.set("proxy-server-nameserver", one_text_list(doh));
  dns.set("direct-nameserver", one_text_list(doh));
  return dns;
}

JsonValue latency_session_config(uint16_t port, const std::string& secret, const JsonArray& nodes) {
  JsonValue config = JsonValue::object();
  // Port 0 and a DIRECT catch-all: the session is driven only through the controller on the given
  // port.
  config.set("mixed-port", JsonValue::unsigned_integer(0));
  config.set("external-controller", text("127.0.0.1:" + std::to_string(port)));
  config.set("secret", text(secret));
  config.set("allow-lan", JsonValue::boolean(false));
  config.set("mode", text("rule"));
  config.set("log-level", text("error"));
  config.set("ipv6", JsonValue::boolean(false));
  config.set("unified-delay", JsonValue::boolean(true));
  config.set("dns", session_dns_section());
  config.set("proxies", JsonValue(nodes));
  config.set("rules", one_text_list("MATCH,DIRECT"));
  return config;
}

JsonValue download_session_config(uint16_t port, const JsonArray& nodes, const std::string& name) {
  JsonValue config = JsonValue::object();
  config.set("mixed-port", JsonValue::unsigned_integer(port));
  config.set("bind-address", text("127.0.0.1"));
  config.set("allow-lan", JsonValue::boolean(false));
  config.set("mode", text("rule"));
  config.set("log-level", text("error"));
  config.set("ipv6", JsonValue::boolean(false));
  config.set("dns", session_dns_section());
  config.set("proxies", JsonValue(nodes));
  JsonValue group = JsonValue::object();
  group.set("name", text(kSpeedTestGroup));
  group.set("type", text("select"));
  group.set("proxies", one_text_list(name));
  JsonValue groups = JsonValue::array();
  groups.push_back(std::move(group));
  config.set("proxy-groups", std::move(groups));
  // MATCH sends every request to the group, whose only choice is name, so all traffic goes through
  // the tested node.
  config.set("rules", one_text_list(std::string("MATCH,") + kSpeedTestGroup));
  return config;
}

Result<std::string, std::string> write_session_config(const std::string& folder,
                                                      const JsonValue& config) {
  std::string path = join_path(folder, runtime::kConfigFile);
  // One line feed is appended after the YAML; a failed write passes its message through unchanged.
  Status written = write_config_file(path, emit_yaml(config, 0) + "\n");
  if (!written) return fail(written.error());
  return path;
}

}  // namespace qorvane
