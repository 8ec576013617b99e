/*
 * Serves an HTTP control API on a background thread: start parses the listen address, registers
 * catch-all handlers for every method and binds, and every request ends up in handle. handle takes
 * the engine's current world once, checks the bearer secret when one is set, splits the raw target
 * into decoded path segments and routes on segment pattern and method, answering in JSON. Reads
 * come from that world's config and engine queries; changes go through the engine or, for config
 * reloads, through the reload callback, which a file-wide mutex runs one at a time.
 */
#include "controller.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "log.h"

namespace standin {

namespace {

const char* kJson = "application/json; charset=utf-8";

// Every JSON reply ends with a newline after the serialised body.
void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump() + "\n", kJson);
}

void reply_message(httplib::Response& res, int status, const std::string& message) {
  Json body = Json::object();
  body["message"] = message;
  reply(res, status, body);
}

void no_content(httplib::Response& res) { res.status = 204; }

void not_found_page(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void method_not_allowed(httplib::Response& res) { res.status = 405; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and '+' as a space only when plus_is_space is set; a '%' without two hex
// digits after it, as in "%4" or "%zz", fails the whole decode.
bool percent_decode(const std::string& in, std::string& out, bool plus_is_space) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

// The first value of `key` in a raw query string.
std::string query_value(const std::string& query, const std::string& key) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    std::string k, v;
    if (percent_decode(pair.substr(0, eq), k, true) && k == key) {
      if (eq == std::string::npos) return "";
      if (percent_decode(pair.substr(eq + 1), v, true)) return v;
    }
    start = end + 1;
  }
  return "";
}

// strconv.ParseInt(s, 10, 16)
bool parse_int16(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // Caps the running magnitude at 32768 so it stops growing yet "-32768" still fits; "32768"
    // passes here and fails the range test below.
    if (v > 32768) return false;
  }
  if (negative) v = -v;
  if (v < -32768 || v > 32767) return false;
  out = v;
  return true;
}

// Unequal lengths return at once; equal-length inputs are compared in full, folding each byte
// difference into diff instead of stopping at the first.
bool constant_time_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One mutex for every Controller in the process, so reloads from all requests run one at a time.
std::mutex reload_mutex;

}  // namespace

Controller::Controller(Engine& engine, ReloadFn reload, bool rules_as_written)
    : engine_(engine), reload_(std::move(reload)), rules_as_written_(rules_as_written) {}

Controller::~Controller() { stop(); }

// Returns false, with the reason logged, when the address cannot be split or bound; on success the
// server runs until stop.
bool Controller::start(const std::string& address) {
  std::string host;
  uint16_t port = 0;
  if (!split_host_port(address, host, port)) {
    log_error("External controller listen error: invalid address " + address);
    return false;
  }
  // An empty host listens on all IPv4 addresses, and "localhost" maps to the IPv4 loopback.
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  server_ = std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, "");
  };
  // A request with neither Content-Length nor chunked encoding has an empty
  // body (HTTP/1.1 message length) and is answered at once; left to itself
  // the server would wait for the client to close.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& read) {
    std::string body;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      read([&body](const char* data, size_t length) {
        body.append(data, length);
        return true;
      });
    }
    handle(req, res, body);
  };
  // Every path is registered for each method so that handle does all routing; GET and OPTIONS
  // never read a body.
  server_->Get(".*", handler);
  server_->Put(".*", with_body);
  server_->Post(".*", with_body);
  server_->Delete(".*", with_body);
  server_->Patch(".*", with_body);
  server_->Options(".*", handler);
  // The library's default reuses ports (SO_REUSEPORT), which lets a second
  // core share this port with the first; reuse addresses only, as the mixed
  // port does, so a port in TIME_WAIT can be bound and a taken one cannot.
  server_->set_socket_options([](socket_t fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  // Cleared first so a bind failure that sets no errno is logged as "bind failed" rather than with
  // a stale code.
  errno = 0;
  if (!server_->bind_to_port(host.c_str(), port)) {
    // The library closes the socket after a failed bind, which leaves errno alone.
    int reason = errno;
    log_error("External controller listen error: listen tcp " + join_host_port(host, port) +
              (reason != 0 ? ": bind: " + errno_text(reason) : std::string(": bind failed")));
    // Dropping the server leaves stop nothing to stop, so a failed start needs no cleanup from the
    // caller.
    server_.reset();
    return false;
  }
  // listen_after_bind blocks while serving, so it runs on its own thread, which stop later joins.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  log_info("RESTful API listening at: " + join_host_port(host, port));
  return true;
}

// The server must be stopped before the join, because the listening thread returns only once it
// stops; a second call finds no server and no thread, and the destructor relies on this.
void Controller::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void Controller::handle(const httplib::Request& req, httplib::Response& res,
                        const std::string& body) {
  // Taken once per request; every route below reads this same world and its config.
  auto world = engine_.world();
  const Config& config = *world->config;
  // With an empty secret no check is made. Otherwise the header splits at its first space and must
  // read "Bearer" then exactly the secret, so "Bearer  x" keeps a leading space in the token and
  // fails.
  if (!config.secret.empty()) {
    std::string header = req.get_header_value("Authorization");
    size_t space = header.find(' ');
    std::string scheme = header.substr(0, space);
    bool ok = space != std::string::npos && scheme == "Bearer" &&
              constant_time_equal(header.substr(space + 1), config.secret);
    if (!ok) {
      reply_message(res, 401, "Unauthorized");
      return;
    }
  }

  // Route on the raw target: split the path, then decode each segment, so a
  // name holding an escaped "/" stays one segment.
  std::string target = req.target;
  size_t qmark = target.find('?');
  std::string raw_path = target.substr(0, qmark);
  std::string query = qmark == std::string::npos ? "" : target.substr(qmark + 1);
  std::vector<std::string> segments;
  // A leading slash is skipped so the first segment is not empty; a trailing slash leaves an empty
  // last segment, dropped below. Example: "/proxies/a%2Fb/" gives "proxies", "a/b" and a dropped
  // "".
  size_t start = raw_path.empty() || raw_path[0] != '/' ? 0 : 1;
  while (start <= raw_path.size() && !raw_path.empty()) {
    size_t end = raw_path.find('/', start);
    if (end == std::string::npos) end = raw_path.size();
    std::string decoded;
    // Path decoding keeps '+' literal, unlike query values, and any bad escape answers 400 before
    // routing.
    if (!percent_decode(raw_path.substr(start, end - start), decoded, false)) {
      res.status = 400;
      res.set_content("400 Bad Request: invalid URL escape\n", "text/plain; charset=utf-8");
      return;
    }
    segments.push_back(decoded);
    start = end + 1;
  }
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  const std::string& method = req.method;
  // Matches only when the segment count equals the pattern length; a nullptr entry matches any
  // single segment.
  auto is = [&](std::initializer_list<const char*> parts) {
    if (segments.size() != parts.size()) return false;
    size_t i = 0;
    for (const char* p : parts) {
      if (p != nullptr && segments[i] != p) return false;
      ++i;
    }
    return true;
  };

  // No segments means the root, either "/" or an empty path.
  if (segments.empty()) {
    if (method != "GET") return method_not_allowed(res);
    Json body = Json::object();
    body["hello"] = "mihomo";
    return reply(res, 200, body);
  }
  if (is({"version"})) {
    if (method != "GET") return method_not_allowed(res);
    Json body = Json::object();
    body["meta"] = true;
    body["version"] = "v1.19.0-standin";
    return reply(res, 200, body);
  }
  if (is({"configs"})) {
    if (method == "GET") {
      Json body = Json::object();
      body["port"] = config.port;
      body["socks-port"] = config.socks_port;
      body["redir-port"] = 0;
      body["tproxy-port"] = 0;
      body["mixed-port"] = config.mixed_port;
      body["allow-lan"] = config.allow_lan;
      body["bind-address"] = config.bind_address;
      body["mode"] = mode_name(config.mode);
      body["log-level"] = level_name(config.log_level);
      body["ipv6"] = config.ipv6;
      body["unified-delay"] = config.unified_delay;
      body["geodata-mode"] = config.geodata_mode;
      body["geo-auto-update"] = config.geo_auto_update;
      body["interface-name"] = "";
      body["authentication"] = Json::array();
      Json tun = Json::object();
      tun["enable"] = false;
      body["tun"] = tun;
      return reply(res, 200, body);
    }
    if (method == "PUT") {
      auto parsed = parse_json_prefix(body);
      // The body must parse as a JSON object or null, and path and payload may each be a string or
      // null; any other type answers 400.
      if (!parsed || !(parsed->is_object() || parsed->is_null())) return reply_message(res, 400, "Body invalid");
      std::string path, payload;
      if (const Json* p = parsed->find_field("path")) {
        if (!p->is_string() && !p->is_null()) return reply_message(res, 400, "Body invalid");
        path = p->str();
      }
      if (const Json* p = parsed->find_field("payload")) {
        if (!p->is_string() && !p->is_null()) return reply_message(res, 400, "Body invalid");
        payload = p->str();
      }
      // Path checks apply only without a payload: an empty path defaults to the loaded config's
      // path, which must then be absolute and pass is_safe_path against the home directory.
      if (payload.empty()) {
        if (path.empty()) path = config.path;
        if (path.empty() || path[0] != '/') return reply_message(res, 400, "path is not a absolute path");
        if (!is_safe_path(path, config.home)) {
          return reply_message(res, 400, "path is not subpath of home directory or SAFE_PATHS: " + path);
        }
      }
      std::string error;
      {
        // The lock covers only the callback; an empty error string means success and yields 204.
        std::lock_guard<std::mutex> lock(reload_mutex);
        error = reload_(path, payload);
      }
      if (!error.empty()) return reply_message(res, 400, error);
      return no_content(res);
    }
    return method_not_allowed(res);
  }
  if (is({"rules"})) {
    if (method != "GET") return method_not_allowed(res);
    Json rules = Json::array();
    int64_t index = 0;
    for (const auto& rule : config.rules) {
      Json r = Json::object();
      r["index"] = index++;
      r["type"] = rule.type_name;
      // rules_as_written_, fixed at construction, chooses between the rule's written text and its
      // payload.
      r["payload"] = rules_as_written_ ? rule.written : rule.payload;
      r["proxy"] = rule.target;
      r["size"] = -1;
      rules.push(std::move(r));
    }
    Json body = Json::object();
    body["rules"] = std::move(rules);
    return reply(res, 200, body);
  }
  if (is({"proxies"})) {
    if (method != "GET") return method_not_allowed(res);
    Json all = Json::object();
    // Built-in names go first, then configured proxies, then groups, each keyed by its name.
    for (const char* b : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"}) all[b] = engine_.proxy_json(*world, b);
    for (const auto& node : config.proxies) all[node.name] = engine_.proxy_json(*world, node.name);
    for (const auto& [name, group] : world->groups) all[name] = engine_.proxy_json(*world, name);
    Json body = Json::object();
    body["proxies"] = std::move(all);
    return reply(res, 200, body);
  }
  // Both forms look the name up first, so an unknown name answers 404 before the method or the
  // query is checked.
  if (is({"proxies", nullptr}) || is({"proxies", nullptr, "delay"})) {
    const std::string& name = segments[1];
    auto entity = engine_.find(*world, name);
    if (!entity) return reply_message(res, 404, "Resource not found");
    if (segments.size() == 3) {
      if (method != "GET") return method_not_allowed(res);
      int64_t timeout = 0;
      // timeout must be present and fit in 16 bits: a missing one reads as "" and, like "40000",
      // answers 400.
      if (!parse_int16(query_value(query, "timeout"), timeout)) return reply_message(res, 400, "Body invalid");
      bool timed_out = false;
      std::string error;
      auto delay = engine_.delay_test(*world, name, query_value(query, "url"), timeout, timed_out, error);
      // A timeout takes precedence: 504 when timed out, otherwise 503 when no delay came back.
      if (timed_out) return reply_message(res, 504, "Timeout");
      if (!delay) return reply_message(res, 503, "An error occurred in the delay test");
      Json body = Json::object();
      body["delay"] = *delay;
      return reply(res, 200, body);
    }
    if (method == "GET") return reply(res, 200, engine_.proxy_json(*world, name));
    if (method == "PUT") {
      // The body is validated before the kind check, so a malformed body sent to a non-group still
      // gets "Body invalid"; an absent or null name is passed on to select, whose false result
      // becomes 400.
      auto parsed = parse_json_prefix(body);
      if (!parsed || !(parsed->is_object() || parsed->is_null())) return reply_message(res, 400, "Body invalid");
      std::string choice;
      if (const Json* n = parsed->find_field("name")) {
        if (!n->is_string() && !n->is_null()) return reply_message(res, 400, "Body invalid");
        choice = n->str();
      }
      if (entity->kind != Entity::Kind::Group) return reply_message(res, 400, "Must be a Selector");
      if (!engine_.select(*world, *entity->group, choice)) {
        return reply_message(res, 400, "Selector update error: proxy not exist");
      }
      return no_content(res);
    }
    if (method == "DELETE") {
      // Only groups reporting pinnable can be unpinned; anything else answers 400.
      if (entity->kind != Entity::Kind::Group || !entity->group->pinnable()) {
        return reply_message(res, 400, "Body invalid");
      }
      engine_.unpin(*world, *entity->group);
      return no_content(res);
    }
    return method_not_allowed(res);
  }
  // Builds one provider's entry; updatedAt is the time of this request, and an empty health URL
  // falls back to a fixed test URL.
  auto provider_json = [&](const Provider& p) {
    Json j = Json::object();
    j["name"] = p.name;
    j["type"] = "Proxy";
    j["vehicleType"] = p.vehicle_type();
    Json list = Json::array();
    for (const auto& node : p.nodes) list.push(engine_.proxy_json(*world, node.name));
    j["proxies"] = std::move(list);
    j["testUrl"] = p.health_url.empty() ? "https://www.gstatic.com/generate_204" : p.health_url;
    j["expectedStatus"] = "*";
    j["updatedAt"] = rfc3339_now();
    return j;
  };
  if (is({"providers", "proxies"})) {
    if (method != "GET") return method_not_allowed(res);
    Json providers = Json::object();
    for (const auto& p : config.providers) providers[p.name] = provider_json(p);
    Json fallback = Json::object();
    fallback["name"] = "default";
    fallback["type"] = "Proxy";
    fallback["vehicleType"] = "Compatible";
    Json list = Json::array();
    for (const auto& node : config.proxies) list.push(engine_.proxy_json(*world, node.name));
    fallback["proxies"] = std::move(list);
    // Written after the configured providers, so a provider named "default" is replaced by this
    // entry listing the top-level proxies.
    providers["default"] = std::move(fallback);
    Json body = Json::object();
    body["providers"] = std::move(providers);
    return reply(res, 200, body);
  }
  if (is({"providers", "proxies", nullptr})) {
    if (method != "GET") return method_not_allowed(res);
    for (const auto& p : config.providers) {
      if (p.name == segments[2]) return reply(res, 200, provider_json(p));
    }
    return reply_message(res, 404, "Resource not found");
  }
  if (is({"connections"}) || is({"connections", nullptr})) {
    if (method == "DELETE") {
      // Without an id, an empty string is passed to close_connections; any false result becomes
      // 404.
      if (!engine_.close_connections(segments.size() == 2 ? segments[1] : "")) {
        return reply_message(res, 404, "Resource not found");
      }
      return no_content(res);
    }
    // Listing works only as GET on the bare path; GET with an id, and other methods, answer 405.
    if (method != "GET" || segments.size() != 1) return method_not_allowed(res);
    Json list = Json::array();
    for (const auto& c : engine_.connections()) {
      Json meta = Json::object();
      meta["network"] = "tcp";
      meta["type"] = c->type;
      meta["sourceIP"] = c->source_ip;
      // Ports are sent as strings, and the byte counters are loaded atomically and widened to
      // uint64.
      meta["sourcePort"] = std::to_string(c->source_port);
      meta["destinationIP"] = c->destination_ip;
      meta["destinationPort"] = std::to_string(c->destination_port);
      meta["host"] = c->host;
      meta["dnsMode"] = "normal";
      meta["processPath"] = "";
      Json j = Json::object();
      j["id"] = c->id;
      j["metadata"] = std::move(meta);
      j["upload"] = static_cast<uint64_t>(c->upload.load());
      j["download"] = static_cast<uint64_t>(c->download.load());
      j["start"] = c->start;
      Json chains = Json::array();
      for (const auto& name : c->chains) chains.push(name);
      j["chains"] = std::move(chains);
      j["rule"] = c->rule;
      j["rulePayload"] = c->rule_payload;
      list.push(std::move(j));
    }
    Json body = Json::object();
    body["downloadTotal"] = static_cast<uint64_t>(engine_.download_total());
    body["uploadTotal"] = static_cast<uint64_t>(engine_.upload_total());
    body["connections"] = std::move(list);
    body["memory"] = 0;
    return reply(res, 200, body);
  }
  // Anything not matched above gets a plain-text 404.
  not_found_page(res);
}

}  // namespace standin
