/*
 * Keeps the running core's state as a shared World built from each configuration, and resolves
 * policy names to built-ins, groups or nodes. It dials destinations by walking groups down to a
 * node. apply builds a fresh World, carries over still-valid group choices and swaps it in under
 * mutex_. Callers take the World from world() and pass it back into find, members, now, select,
 * dial and delay_test. The per-World maps states, selected and fixed are used under mutex_, the
 * connection table under connections_mutex_, and the traffic totals are atomics.
 */
#include "engine.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "log.h"

namespace standin {

namespace {

// Bounds recursion through nested groups and dialer-proxy chains in dial, so a cycle of groups
// stops with "too many nested proxies" once depth passes 16; delay_test also stops following
// groups after this many hops.
constexpr int kMaxDepth = 16;
// Each ProxyState keeps at most this many delay records; delay_test drops the oldest beyond it.
constexpr size_t kHistoryLimit = 10;

// find checks these names before groups and nodes, so a group or node given one of these names is
// never reached by lookup.
bool is_builtin(const std::string& name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "PASS" || name == "COMPATIBLE";
}

// Any name other than the first four, COMPATIBLE included, gives "Compatible".
std::string builtin_type(const std::string& name) {
  if (name == "DIRECT") return "Direct";
  if (name == "REJECT") return "Reject";
  if (name == "REJECT-DROP") return "RejectDrop";
  if (name == "PASS") return "Pass";
  return "Compatible";
}

// Standard base64 with '=' padding, used for Basic proxy credentials. Each full three-byte group
// gives four characters; a one-byte tail gives two characters plus "==", and a two-byte tail gives
// three plus "=". A five-byte input yields one group and a two-byte tail: 4 + 4 = 8 characters.
std::string base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  while (i + 2 < in.size()) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
    i += 3;
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Asks an upstream HTTP proxy on `fd` for a tunnel to host:port.
bool http_connect(int fd, const Node& node, const std::string& host, uint16_t port, Clock::time_point deadline,
                  std::string& pending, std::string& error) {
  std::string authority = join_host_port(host, port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // Credentials are sent when either field is set, so a username with an empty password is encoded
  // as "user:".
  if (!node.username.empty() || !node.password.empty()) {
    request += "Proxy-Authorization: Basic " + base64(node.username + ":" + node.password) + "\r\n";
  }
  request += "\r\n";
  if (!write_all(fd, request)) {
    error = "write to " + node.name + " failed";
    return false;
  }
  std::string head;
  // pending goes back to dial, which stores it in DialOutcome::pending as bytes already read from
  // the remote side.
  if (!read_http_head(fd, head, pending, deadline)) {
    error = "read response from " + node.name + " failed";
    return false;
  }
  int status = 0;
  // The status is the number after the first space of a head starting with "HTTP/"; "HTTP/1.1 407
  // ..." gives 407. Any other head leaves 0 and gets the generic error.
  if (head.rfind("HTTP/", 0) == 0) {
    size_t space = head.find(' ');
    if (space != std::string::npos) status = std::atoi(head.c_str() + space + 1);
  }
  if (status == 200) return true;
  if (status == 407) {
    error = "HTTP need auth";
  } else {
    error = "can not connect remote err code: " + std::to_string(status);
  }
  return false;
}

bool parse_test_url(const std::string& url, std::string& host, uint16_t& port) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = lower_ascii(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return false;
  std::string rest = url.substr(scheme_end + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;
  // When split_host_port accepts the authority, its host must still be non-empty.
  if (split_host_port(authority, host, port)) return !host.empty();
  host = authority;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = scheme == "https" ? 443 : 80;
  return true;
}

int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// Literal IP text is returned as is. Otherwise hosts entries are tried, and the system resolver
// only when they give nothing and the network is allowed. The first IPv4 address is preferred,
// else the first address of any family; nothing when both sources come back empty.
std::optional<IpAddr> resolve_name(const Config& config, const std::string& host) {
  if (auto ip = IpAddr::parse(host)) return ip;
  auto ips = lookup_hosts(config, host);
  if (ips.empty() && network_allowed()) ips = system_resolve(host);
  for (const auto& ip : ips) {
    if (!ip.v6) return ip;
  }
  if (!ips.empty()) return ips.front();
  return std::nullopt;
}

std::string make_uuid() {
  uint8_t b[16] = {};
  // If getrandom does not fill all 16 bytes, every byte is refilled from std::rand.
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    for (auto& x : b) x = static_cast<uint8_t>(std::rand());
  }
  // Forces the version nibble to 4 and the top variant bits to 10, as RFC 4122 version 4 requires.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

namespace {

// The maps hold pointers into *config, which the World keeps alive through w->config, so both must
// stay paired. Top-level proxies are inserted first, so a provider node with the same name
// replaces that entry.
std::shared_ptr<World> build_world(std::shared_ptr<const Config> config) {
  auto w = std::make_shared<World>();
  w->config = config;
  for (const auto& node : config->proxies) w->all_nodes[node.name] = &node;
  // Provider nodes answer by name too; a later provider wins a clash.
  for (const auto& provider : config->providers) {
    for (const auto& node : provider.nodes) w->all_nodes[node.name] = &node;
  }
  for (const auto& g : config->groups) w->groups[g.name] = &g;
  // GLOBAL lists DIRECT, REJECT, every top-level proxy and every group, but not provider nodes. It
  // is registered last, so it replaces any configured group named GLOBAL in groups.
  w->global.name = "GLOBAL";
  w->global.type = "select";
  w->global.proxies = {"DIRECT", "REJECT"};
  for (const auto& node : config->proxies) w->global.proxies.push_back(node.name);
  for (const auto& g : config->groups) w->global.proxies.push_back(g.name);
  w->groups["GLOBAL"] = &w->global;
  return w;
}

}  // namespace

Engine::Engine(std::shared_ptr<const Config> config) : world_(build_world(std::move(config))) {}

// The new World is built outside the lock; only the carry-over and swap hold mutex_. A choice
// survives when its group exists and the new members() still contains it, and a pin also needs the
// group to stay pinnable. states is not copied, so alive flags and history restart. A caller still
// holding the old World keeps a snapshot whose changes no longer reach the engine.
void Engine::apply(std::shared_ptr<const Config> config) {
  auto next = build_world(std::move(config));
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [group_name, choice] : world_->selected) {
    auto it = next->groups.find(group_name);
    if (it == next->groups.end()) continue;
    auto list = members(*next, *it->second);
    if (std::find(list.begin(), list.end(), choice) != list.end()) next->selected[group_name] = choice;
  }
  for (const auto& [group_name, pin] : world_->fixed) {
    auto it = next->groups.find(group_name);
    if (it == next->groups.end() || !it->second->pinnable()) continue;
    auto list = members(*next, *it->second);
    if (std::find(list.begin(), list.end(), pin) != list.end()) next->fixed[group_name] = pin;
  }
  world_ = next;
}

std::shared_ptr<const Config> Engine::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return world_->config;
}

std::shared_ptr<World> Engine::world() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return world_;
}

// A name that is both a group and a node resolves to the group.
std::optional<Entity> Engine::find(const World& w, const std::string& name) const {
  Entity e;
  e.name = name;
  if (is_builtin(name)) {
    e.kind = Entity::Kind::Builtin;
    return e;
  }
  if (auto g = w.groups.find(name); g != w.groups.end()) {
    e.kind = Entity::Kind::Group;
    e.group = g->second;
    return e;
  }
  if (auto n = w.all_nodes.find(name); n != w.all_nodes.end()) {
    e.kind = Entity::Kind::Node;
    e.node = n->second;
    return e;
  }
  return std::nullopt;
}

// Starts with the group's listed proxies, unfiltered and in order. Nodes from include_all_proxies
// and from used providers are then appended only when they match filter, do not match
// exclude_filter and are not already present. Listed names therefore keep the front position that
// now() falls back to. An empty result becomes COMPATIBLE so callers can always take front().
std::vector<std::string> Engine::members(const World& w, const Group& g) const {
  std::vector<std::string> out = g.proxies;
  auto add = [&](const std::string& name, bool filtered) {
    if (filtered) {
      if (g.filter && !g.filter->search(name)) return;
      if (g.exclude_filter && g.exclude_filter->search(name)) return;
    }
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  if (g.include_all_proxies) {
    for (const auto& node : w.config->proxies) add(node.name, true);
  }
  for (const auto& provider : w.config->providers) {
    bool used = g.include_all_providers || std::find(g.use.begin(), g.use.end(), provider.name) != g.use.end();
    if (!used) continue;
    for (const auto& node : provider.nodes) add(node.name, true);
  }
  if (out.empty()) out.push_back("COMPATIBLE");
  return out;
}

// A name with no recorded test counts as alive, so untested members stay eligible in now().
bool Engine::alive(const World& w, const std::string& name) const {
  auto it = w.states.find(name);
  return it == w.states.end() || it->second.alive;
}

// For pinnable groups, the pin is used only while it is still a member and alive; otherwise the
// first alive member, else the first member. Select-like groups return the stored choice while it
// is a member, else the first member. With members [A, B, C], a pin on B whose last test failed,
// and A untested, the result is A.
std::string Engine::now(const World& w, const Group& g) const {
  auto list = members(w, g);
  std::lock_guard<std::mutex> lock(mutex_);
  if (g.pinnable()) {
    auto pin = w.fixed.find(g.name);
    if (pin != w.fixed.end() && std::find(list.begin(), list.end(), pin->second) != list.end() &&
        alive(w, pin->second)) {
      return pin->second;
    }
    for (const auto& m : list) {
      if (alive(w, m)) return m;
    }
    return list.front();
  }
  auto sel = w.selected.find(g.name);
  if (sel != w.selected.end() && std::find(list.begin(), list.end(), sel->second) != list.end()) return sel->second;
  return list.front();
}

// Returns the stored pin even when it is no longer a member or not alive.
std::string Engine::fixed(const World& w, const Group& g) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto pin = w.fixed.find(g.name);
  return pin == w.fixed.end() ? "" : pin->second;
}

// Pinnable groups store the member in fixed, others in selected; membership is checked against the
// World passed in.
bool Engine::select(World& w, const Group& g, const std::string& member) {
  auto list = members(w, g);
  if (std::find(list.begin(), list.end(), member) == list.end()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (g.pinnable()) w.fixed[g.name] = member;
  else w.selected[g.name] = member;
  return true;
}

void Engine::unpin(World& w, const Group& g) {
  std::lock_guard<std::mutex> lock(mutex_);
  w.fixed.erase(g.name);
}

// Addresses are stable-sorted so IPv4 comes before IPv6, each family keeping its order, and are
// tried until one connects. On total failure error holds what connect_tcp set for the last
// attempt.
int Engine::connect_host(const World& w, const std::string& host, uint16_t port, Clock::time_point deadline,
                         std::string& error) const {
  std::vector<IpAddr> ips;
  if (auto ip = IpAddr::parse(host)) {
    ips.push_back(*ip);
  } else {
    ips = lookup_hosts(*w.config, host);
    if (ips.empty() && network_allowed()) ips = system_resolve(host);
  }
  if (ips.empty()) {
    error = "dial tcp " + join_host_port(host, port) + ": dns resolve failed: couldn't find ip";
    return -1;
  }
  std::stable_sort(ips.begin(), ips.end(), [](const IpAddr& a, const IpAddr& b) { return !a.v6 && b.v6; });
  for (const auto& ip : ips) {
    int fd = connect_tcp(ip, port, deadline, error);
    if (fd >= 0) return fd;
  }
  return -1;
}

// A group dials the member now() picks at depth + 1 and appends its own name afterwards, which
// gives the node-first chain order. Built-ins end the walk: DIRECT and PASS connect to host:port,
// REJECT-DROP marks Drop, and REJECT and COMPATIBLE mark Reject with fd -1.
DialOutcome Engine::dial(const World& w, const std::string& policy, const std::string& host, uint16_t port,
                         Clock::time_point deadline, int depth) const {
  DialOutcome out;
  if (depth > kMaxDepth) {
    out.error = "too many nested proxies at " + policy;
    return out;
  }
  auto entity = find(w, policy);
  if (!entity) {
    out.error = "proxy [" + policy + "] not found";
    return out;
  }
  switch (entity->kind) {
    case Entity::Kind::Builtin:
      out.chain.push_back(policy);
      if (policy == "DIRECT" || policy == "PASS") {
        out.fd = connect_host(w, host, port, deadline, out.error);
      } else if (policy == "REJECT-DROP") {
        out.special = DialOutcome::Special::Drop;
      } else {
        out.special = DialOutcome::Special::Reject;
      }
      return out;
    case Entity::Kind::Group: {
      out = dial(w, now(w, *entity->group), host, port, deadline, depth + 1);
      out.chain.push_back(policy);
      return out;
    }
    case Entity::Kind::Node:
      break;
  }
  const Node& node = *entity->node;
  out.chain.push_back(node.name);
  if (node.type == "direct") {
    out.fd = connect_host(w, host, port, deadline, out.error);
    return out;
  }
  if (node.type == "dns") {
    out.error = "dns outbound does not carry connections";
    return out;
  }
  // Node ports are ints; this range check guards the uint16_t cast below.
  if (node.port < 1 || node.port > 65535) {
    out.error = "dial tcp " + node.server + ":" + std::to_string(node.port) + ": invalid port";
    return out;
  }
  uint16_t node_port = static_cast<uint16_t>(node.port);
  int fd = -1;
  // The node's server is reached by dialling the dialer-proxy policy at depth + 1. A Reject or
  // Drop there has an empty error, so it is reported as rejected, and bytes that hop already read
  // are carried forward.
  if (!node.dialer_proxy.empty()) {
    if (!find(w, node.dialer_proxy)) {
      out.error = "proxy [" + node.dialer_proxy + "] not found";
      return out;
    }
    DialOutcome base = dial(w, node.dialer_proxy, node.server, node_port, deadline, depth + 1);
    if (base.fd < 0) {
      out.error = base.special != DialOutcome::Special::None ? "dialer-proxy " + node.dialer_proxy + " rejected"
                                                              : base.error;
      return out;
    }
    fd = base.fd;
    out.pending = base.pending;
  } else {
    fd = connect_host(w, node.server, node_port, deadline, out.error);
    if (fd < 0) return out;
  }
  // Only http nodes do a handshake here; for other types fd is the plain connection to the server.
  // A failed CONNECT closes the socket and leaves only out.error.
  if (node.type == "http") {
    std::string pending;
    if (!http_connect(fd, node, host, port, deadline, pending, out.error)) {
      ::close(fd);
      return out;
    }
    out.pending = pending;
  }
  out.fd = fd;
  return out;
}

// A zero or negative timeout fails at once with "context deadline exceeded". A proxy node is
// judged only by a TCP connect to its server, through its dialer-proxy when set. Built-ins, direct
// and dns nodes, and a group still unresolved after the hop limit, go through dial to the test
// URL's host and port.
std::optional<int64_t> Engine::delay_test(World& w, const std::string& name, const std::string& url,
                                          int64_t timeout_ms, bool& timed_out, std::string& error) {
  timed_out = false;
  auto start = Clock::now();
  auto deadline = start + std::chrono::milliseconds(std::max<int64_t>(timeout_ms, 0));
  std::string host;
  uint16_t port = 0;
  bool ok = false;
  if (timeout_ms <= 0) {
    error = "context deadline exceeded";
  } else if (!parse_test_url(url, host, port)) {
    error = "invalid test url: " + url;
  } else {
    // Follow groups to the node they use now.
    std::string target = name;
    for (int depth = 0; depth <= kMaxDepth; ++depth) {
      auto e = find(w, target);
      if (!e || e->kind != Entity::Kind::Group) break;
      target = now(w, *e->group);
    }
    auto e = find(w, target);
    int fd = -1;
    if (!e) {
      error = "proxy [" + target + "] not found";
    } else if (e->kind == Entity::Kind::Node && e->node->type != "direct" && e->node->type != "dns") {
      // The node is reachable when its server accepts a connection (through
      // its dialer-proxy when it has one); protocols are not spoken here.
      const Node& node = *e->node;
      if (node.port < 1 || node.port > 65535) {
        error = "invalid port";
      } else if (!node.dialer_proxy.empty()) {
        DialOutcome base = dial(w, node.dialer_proxy, node.server, static_cast<uint16_t>(node.port), deadline, 1);
        fd = base.fd;
        error = base.fd < 0 && base.error.empty() ? "rejected" : base.error;
      } else {
        fd = connect_host(w, node.server, static_cast<uint16_t>(node.port), deadline, error);
      }
    } else {
      DialOutcome out = dial(w, target, host, port, deadline);
      fd = out.fd;
      if (fd < 0) error = out.error.empty() ? "rejected" : out.error;
    }
    if (fd >= 0) {
      ::close(fd);
      ok = true;
    }
  }
  // The delay is at least 1 ms, so a success is never recorded as 0, the failure value in history.
  // Ending at or after the deadline counts as a timeout even when the connect succeeded.
  int64_t delay = std::max<int64_t>(1, elapsed_ms(start));
  if (Clock::now() >= deadline) {
    timed_out = true;
    ok = false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The result is stored under the name asked for, not the node it resolved to, so testing a
    // group sets the group's own alive flag, which now() checks when the group is a member
    // elsewhere.
    ProxyState& state = w.states[name];
    state.alive = ok;
    state.history.push_back(DelayRecord{rfc3339_now(), ok ? delay : 0});
    while (state.history.size() > kHistoryLimit) state.history.pop_front();
  }
  if (!ok) return std::nullopt;
  return delay;
}

// An unknown or untested name still gets these defaults, alive true and empty history; an unknown
// name returns without a type. now() and fixed() take mutex_ themselves, so they are called only
// after the state block has released it.
Json Engine::proxy_json(const World& w, const std::string& name) const {
  Json j = Json::object();
  auto e = find(w, name);
  j["name"] = name;
  j["udp"] = true;
  j["xudp"] = false;
  j["tfo"] = false;
  j["mptcp"] = false;
  j["smux"] = false;
  j["interface"] = "";
  j["routing-mark"] = 0;
  j["prefer-ip"] = "";
  j["id"] = "";
  j["extra"] = Json::object();
  Json history = Json::array();
  bool is_alive = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = w.states.find(name);
    if (it != w.states.end()) {
      is_alive = it->second.alive;
      for (const auto& r : it->second.history) {
        Json h = Json::object();
        h["time"] = r.time;
        h["delay"] = r.delay;
        history.push(std::move(h));
      }
    }
  }
  j["history"] = std::move(history);
  j["alive"] = is_alive;
  if (!e) return j;
  switch (e->kind) {
    case Entity::Kind::Builtin:
      j["type"] = builtin_type(name);
      break;
    case Entity::Kind::Node:
      j["type"] = e->node->adapter_type();
      j["udp"] = e->node->udp;
      j["dialer-proxy"] = e->node->dialer_proxy;
      break;
    case Entity::Kind::Group: {
      const Group& g = *e->group;
      j["type"] = g.adapter_type();
      Json all = Json::array();
      for (const auto& m : members(w, g)) all.push(m);
      j["all"] = std::move(all);
      j["now"] = now(w, g);
      if (g.pinnable()) j["fixed"] = fixed(w, g);
      j["testUrl"] = g.url.empty() ? "https://www.gstatic.com/generate_204" : g.url;
      j["expectedStatus"] = "*";
      j["hidden"] = false;
      j["icon"] = "";
      break;
    }
  }
  return j;
}

// Both totals and per-connection counters are atomics, so relay threads add without locking; a
// null connection counts only toward the totals.
void Engine::add_upload(TrackedConnection* c, uint64_t n) {
  upload_total_ += n;
  if (c) c->upload += n;
}

void Engine::add_download(TrackedConnection* c, uint64_t n) {
  download_total_ += n;
  if (c) c->download += n;
}

// Tracking a second connection with the same id replaces the earlier entry.
void Engine::track(const std::shared_ptr<TrackedConnection>& c) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  connections_[c->id] = c;
}

void Engine::untrack(const std::string& id) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  connections_.erase(id);
}

// Returns shared_ptr copies, so callers can read entries after the lock is released even if they
// are untracked meanwhile.
std::vector<std::shared_ptr<TrackedConnection>> Engine::connections() const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  std::vector<std::shared_ptr<TrackedConnection>> out;
  for (const auto& [id, c] : connections_) out.push_back(c);
  return out;
}

// An empty id matches every entry and reports success even when nothing is tracked; a non-empty id
// returns true only when that key exists.
bool Engine::close_connections(const std::string& id) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  bool found = false;
  for (const auto& [key, c] : connections_) {
    if (!id.empty() && key != id) continue;
    found = true;
    // Shutting down (not closing) wakes the relay, which closes and untracks.
    if (c->client_fd >= 0) ::shutdown(c->client_fd, SHUT_RDWR);
    if (c->remote_fd >= 0) ::shutdown(c->remote_fd, SHUT_RDWR);
  }
  return found || id.empty();
}

}  // namespace standin
