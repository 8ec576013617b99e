// The running core's state: the loaded configuration, group selections,
// delay history, dialling through policies, and traffic counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "json.h"
#include "netutil.h"

namespace standin {

struct DelayRecord {
  std::string time;
  int64_t delay = 0;
};

struct ProxyState {
  bool alive = true;
  std::deque<DelayRecord> history;  // the last ten tests
};

// What a name stands for in the loaded configuration.
struct Entity {
  enum class Kind { Builtin, Node, Group } kind = Kind::Builtin;
  std::string name;
  const Node* node = nullptr;
  const Group* group = nullptr;
};

// One configuration generation with the names it defines.
struct World {
  std::shared_ptr<const Config> config;
  Group global;                                    // the GLOBAL selector
  std::map<std::string, const Node*> all_nodes;    // `proxies` and provider nodes
  std::map<std::string, const Group*> groups;      // `proxy-groups` and GLOBAL
  // Mutable state, guarded by Engine's mutex.
  std::map<std::string, ProxyState> states;
  std::map<std::string, std::string> selected;  // select-like groups
  std::map<std::string, std::string> fixed;     // url-test and fallback pins
};

struct DialOutcome {
  int fd = -1;
  std::string error;
  enum class Special { None, Reject, Drop } special = Special::None;
  std::vector<std::string> chain;  // the node first, the outermost group last
  std::string pending;             // bytes already read from the remote side
};

// One relayed connection, listed by GET /connections.
struct TrackedConnection {
  std::string id;
  std::string start;
  std::string host;
  std::string destination_ip;
  uint16_t destination_port = 0;
  std::string source_ip;
  uint16_t source_port = 0;
  std::string type;  // "HTTP" or "HTTPS"
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  std::atomic<uint64_t> upload{0};
  std::atomic<uint64_t> download{0};
  int client_fd = -1;
  int remote_fd = -1;
};

class Engine {
 public:
  explicit Engine(std::shared_ptr<const Config> config);

  // Takes a new configuration; selections and pins of groups that still
  // exist and still hold the chosen member are kept, delay history is not.
  void apply(std::shared_ptr<const Config> config);
  std::shared_ptr<const Config> config() const;
  std::shared_ptr<World> world() const;

  // Looks a name up as the controller does (provider nodes included).
  std::optional<Entity> find(const World& w, const std::string& name) const;
  // Current members of a group ("COMPATIBLE" alone when it has none).
  std::vector<std::string> members(const World& w, const Group& g) const;
  // The member a group uses now.
  std::string now(const World& w, const Group& g) const;
  // "" when the group has no pin.
  std::string fixed(const World& w, const Group& g) const;
  // Sets a select-like group's choice or pins a url-test/fallback group;
  // false when `member` is not one of its members.
  bool select(World& w, const Group& g, const std::string& member);
  void unpin(World& w, const Group& g);

  // Dials host:port through `policy`.
  DialOutcome dial(const World& w, const std::string& policy, const std::string& host, uint16_t port,
                   Clock::time_point deadline, int depth = 0) const;

  // Delay test: dials the node (or the group's current node) and records the result.
  // Returns the delay in ms (>= 1) or nothing with `error`; `timed_out` when the deadline passed.
  std::optional<int64_t> delay_test(World& w, const std::string& name, const std::string& url,
                                    int64_t timeout_ms, bool& timed_out, std::string& error);

  // JSON of a proxy, group or built-in as GET /proxies/NAME shows it.
  Json proxy_json(const World& w, const std::string& name) const;

  // Traffic.
  void add_upload(TrackedConnection* c, uint64_t n);
  void add_download(TrackedConnection* c, uint64_t n);
  uint64_t upload_total() const { return upload_total_.load(); }
  uint64_t download_total() const { return download_total_.load(); }
  void track(const std::shared_ptr<TrackedConnection>& c);
  void untrack(const std::string& id);
  std::vector<std::shared_ptr<TrackedConnection>> connections() const;
  // Shuts down one connection (by id) or all (empty id); false when the id is unknown.
  bool close_connections(const std::string& id);

 private:
  int connect_host(const World& w, const std::string& host, uint16_t port, Clock::time_point deadline,
                   std::string& error) const;
  bool alive(const World& w, const std::string& name) const;

  mutable std::mutex mutex_;
  std::shared_ptr<World> world_;
  std::atomic<uint64_t> upload_total_{0};
  std::atomic<uint64_t> download_total_{0};
  mutable std::mutex connections_mutex_;
  std::map<std::string, std::shared_ptr<TrackedConnection>> connections_;
};

// Destination name lookup used by rules and dials: hosts first, then the
// system resolver only when the network switch is on.
std::optional<IpAddr> resolve_name(const Config& config, const std::string& host);

// A random RFC 4122 version 4 id.
std::string make_uuid();

}  // namespace standin
