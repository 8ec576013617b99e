#include "mixed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace standin {

namespace {

// One deadline covers the whole request head, counted from when reading starts, not from each
// read.
constexpr auto kHeadTimeout = std::chrono::seconds(30);
constexpr auto kDialTimeout = std::chrono::seconds(5);
// How long a Drop outcome keeps the client connected, reading and discarding what it sends.
constexpr auto kDropHold = std::chrono::seconds(30);

struct Peer {
  std::string ip;
  uint16_t port = 0;
};

// Any family other than AF_INET6 is read as IPv4; IPv6 text comes back without brackets (for
// example "::1") and the port in host order.
Peer peer_of(const sockaddr_storage& storage) {
  Peer p;
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    p.port = ntohs(sa->sin6_port);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    p.port = ntohs(sa->sin_port);
  }
  p.ip = buf;
  return p;
}

// A bodyless reply; the result of the write is ignored because every caller closes the client
// right after.
void send_status(int fd, int status, const char* reason) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  write_all(fd, text);
}

// Copies both ways until both sides are done, counting bytes.
void relay(Engine& engine, TrackedConnection* tracked, int client, int remote) {
  // One buffer serves both directions because the two pumps run in turn on this thread.
  char buffer[32768];
  bool client_open = true, remote_open = true;
  // When one side reaches EOF, only the other socket's write half is shut, so the loop keeps
  // reading the side still open until it ends too.
  while (client_open || remote_open) {
    struct pollfd fds[2];
    nfds_t n = 0;
    // Each index is the side's slot in fds, or -1 once that side is closed, which makes pump skip
    // it.
    int client_index = -1, remote_index = -1;
    if (client_open) {
      client_index = static_cast<int>(n);
      fds[n++] = {client, POLLIN, 0};
    }
    if (remote_open) {
      remote_index = static_cast<int>(n);
      fds[n++] = {remote, POLLIN, 0};
    }
    // No timeout: an idle connection waits here until one side sends, closes or fails.
    int ready = ::poll(fds, n, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto pump = [&](int index, int from, int to, bool upload, bool& open) {
      // POLLHUP and POLLERR also lead to a recv, so a hang-up or error shows up as EOF or a failed
      // read.
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return true;
      ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) return true;
      // EOF (0) closes this direction and lets the relay go on; a read error (negative) ends the
      // whole relay.
      if (got <= 0) {
        open = false;
        ::shutdown(to, SHUT_WR);
        return got == 0;
      }
      // Bytes are counted before they are written, so a chunk whose write fails is still counted.
      if (upload) engine.add_upload(tracked, static_cast<uint64_t>(got));
      else engine.add_download(tracked, static_cast<uint64_t>(got));
      return write_all(to, std::string_view(buffer, static_cast<size_t>(got)));
    };
    if (!pump(client_index, client, remote, true, client_open)) return;
    if (!pump(remote_index, remote, client, false, remote_open)) return;
  }
}

// rule is null when the policy came from the mode or from the DIRECT fallback.
struct Decision {
  std::string policy;
  const Rule* rule = nullptr;
};

// Global and Direct modes skip the rules. Otherwise the first matching rule whose target is not
// PASS decides, and with no such rule the result is DIRECT. A host that parses as an IP literal
// fills dst_ip; any other host is lowercased into host. One `resolved` flag is passed to every
// rule_matches call of this decision.
Decision decide(Engine& engine, const World& w, const std::string& host, uint16_t port, const Peer& peer,
                uint16_t in_port) {
  (void)engine;
  const Config& config = *w.config;
  Decision d;
  if (config.mode == Mode::Global) {
    d.policy = "GLOBAL";
    return d;
  }
  if (config.mode == Mode::Direct) {
    d.policy = "DIRECT";
    return d;
  }
  MatchInput in;
  if (auto ip = IpAddr::parse(host)) in.dst_ip = ip;
  else in.host = lower_ascii(host);
  in.dst_port = port;
  in.src_ip = IpAddr::parse(peer.ip);
  in.src_port = peer.port;
  in.in_port = in_port;
  bool resolved = false;
  for (const auto& rule : config.rules) {
    if (!rule_matches(config, rule, in, &resolve_name, resolved)) continue;
    // A PASS rule matches without deciding, so the scan goes on to the next rule.
    if (rule.target == "PASS") continue;
    d.policy = rule.target;
    d.rule = &rule;
    return d;
  }
  d.policy = "DIRECT";
  return d;
}

// The first and last names of the chain: {"a","b","c"} gives "c[a]", one name gives that name, and
// none gives "".
std::string chains_text(const std::vector<std::string>& chain) {
  if (chain.empty()) return "";
  if (chain.size() == 1) return chain.front();
  return chain.back() + "[" + chain.front() + "]";
}

// Owns `client` and closes it on every path.
void handle_client(Engine& engine, int client, Peer peer, uint16_t in_port) {
  std::string head, rest;
  if (!read_http_head(client, head, rest, Clock::now() + kHeadTimeout)) {
    ::close(client);
    return;
  }
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) {
    send_status(client, 400, "Bad Request");
    ::close(client);
    return;
  }
  std::string method = request_line.substr(0, sp1);
  std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = request_line.substr(sp2 + 1);
  bool is_connect = method == "CONNECT";
  std::string host;
  uint16_t port = 0;
  std::string forwarded;
  if (is_connect) {
    // The target must carry a port, as in "host:443" or "[::1]:443"; a bare host is refused.
    if (!split_host_port(target, host, port) || host.empty()) {
      send_status(client, 400, "Bad Request");
      ::close(client);
      return;
    }
    // The real core answers before it looks at the rules or dials anything.
    write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    if (lower_ascii(target.substr(0, 7)) != "http://") {
      send_status(client, 400, "Bad Request");
      ::close(client);
      return;
    }
    std::string after = target.substr(7);
    size_t slash = after.find('/');
    std::string authority = slash == std::string::npos ? after : after.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : after.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    // With no port, the whole authority is the host, any brackets are stripped ("[::1]" gives
    // "::1"), and port 80 is used.
    if (!split_host_port(authority, host, port)) {
      host = authority;
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      port = 80;
    }
    if (host.empty()) {
      send_status(client, 400, "Bad Request");
      ::close(client);
      return;
    }
    // Origin-form request; one request per upstream connection.
    forwarded = method + " " + path + " " + version + "\r\n";
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      // A header line without a colon uses the whole line as its name.
      std::string name = lower_ascii(line.substr(0, line.find(':')));
      if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
          name == "keep-alive") {
        continue;
      }
      forwarded += line + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n";
  }

  // One world snapshot serves both the decision and the dial.
  auto world = engine.world();
  Decision decision = decide(engine, *world, host, port, peer, in_port);
  DialOutcome out = engine.dial(*world, decision.policy, host, port, Clock::now() + kDialTimeout);

  std::string source = join_host_port(peer.ip, peer.port);
  std::string destination = join_host_port(host, port);
  std::string match;
  // For example "DOMAIN(example.com)"; the parentheses are left out when the payload is empty.
  if (decision.rule) {
    match = decision.rule->type_name;
    if (!decision.rule->payload.empty()) match += "(" + decision.rule->payload + ")";
  }
  // A failure means no descriptor and no special outcome. A CONNECT client already got 200 and is
  // only closed; a plain HTTP client gets 502.
  if (out.fd < 0 && out.special == DialOutcome::Special::None) {
    std::string line = "[TCP] dial " + decision.policy;
    if (decision.rule) line += " (match " + decision.rule->type_name + "/" + decision.rule->payload + ")";
    line += " " + source + " --> " + destination + " error: " + out.error;
    log_warning(line);
    if (!is_connect) send_status(client, 502, "Bad Gateway");
    ::close(client);
    return;
  }
  const Config& config = *world->config;
  std::string line = "[TCP] " + source + " --> " + destination;
  if (config.mode == Mode::Global) line += " using GLOBAL";
  else if (config.mode == Mode::Direct) line += " using DIRECT";
  else if (decision.rule) line += " match " + match + " using " + chains_text(out.chain);
  else line += " doesn't match any rule using " + chains_text(out.chain);
  // Logged before a byte is relayed, so a reader sees it by the time the
  // client gets an answer.
  log_info(line);

  // A special outcome never relays. Drop holds the client until it closes, errors or kDropHold
  // passes. Any other special sends 502 to plain HTTP, and a CONNECT client is just closed.
  if (out.special != DialOutcome::Special::None) {
    if (out.special == DialOutcome::Special::Drop) {
      struct pollfd p = {client, POLLIN, 0};
      auto until = Clock::now() + kDropHold;
      char sink[4096];
      while (Clock::now() < until) {
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        if (::poll(&p, 1, ms) <= 0) break;
        if (::recv(client, sink, sizeof sink, 0) <= 0) break;
      }
    } else if (!is_connect) {
      send_status(client, 502, "Bad Gateway");
    }
    ::close(client);
    return;
  }

  auto tracked = std::make_shared<TrackedConnection>();
  tracked->id = make_uuid();
  tracked->start = rfc3339_now();
  tracked->type = is_connect ? "HTTPS" : "HTTP";
  // An IP literal goes to destination_ip; a name goes to host.
  if (IpAddr::parse(host)) tracked->destination_ip = host;
  else tracked->host = host;
  tracked->destination_port = port;
  tracked->source_ip = peer.ip;
  tracked->source_port = peer.port;
  tracked->chains = out.chain;
  tracked->rule = decision.rule ? decision.rule->type_name : "";
  tracked->rule_payload = decision.rule ? decision.rule->payload : "";
  tracked->client_fd = client;
  tracked->remote_fd = out.fd;
  engine.track(tracked);

  bool ok = true;
  // Writes happen in order: bytes the dial outcome holds for the client first, then the rewritten
  // head, then body bytes already read with the head. The first failed write skips the rest and
  // the relay.
  if (!out.pending.empty()) {
    engine.add_download(tracked.get(), out.pending.size());
    ok = write_all(client, out.pending);
  }
  if (ok && !forwarded.empty()) {
    engine.add_upload(tracked.get(), forwarded.size());
    ok = write_all(out.fd, forwarded);
  }
  if (ok && !rest.empty()) {
    engine.add_upload(tracked.get(), rest.size());
    ok = write_all(out.fd, rest);
  }
  if (ok) relay(engine, tracked.get(), client, out.fd);
  // untrack runs before either descriptor is closed.
  engine.untrack(tracked->id);
  ::close(out.fd);
  ::close(client);
}

}  // namespace

// With allow_lan off the listener always binds 127.0.0.1. A running listener already on the same
// host and port is left alone. Otherwise the old listener is stopped; port 0, or a failed listen
// (which is logged), leaves none running.
void MixedServer::apply(const Config& config) {
  std::string host = config.allow_lan ? config.bind_address : "127.0.0.1";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0 && host == host_ && config.mixed_port == port_) return;
  }
  stop();
  if (config.mixed_port == 0) return;
  std::string error;
  int fd = listen_tcp(host, static_cast<uint16_t>(config.mixed_port), error);
  if (fd < 0) {
    log_error("Start Mixed(http+socks) server error: " + error);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  host_ = host;
  port_ = config.mixed_port;
  // The thread gets the descriptor and port by value, not through the guarded fields.
  thread_ = std::thread(&MixedServer::accept_loop, this, fd, static_cast<uint16_t>(config.mixed_port));
  // "*" is logged as "[::]".
  log_info("Mixed(http+socks) proxy listening at: " +
           join_host_port(host == "*" ? "[::]" : host, static_cast<uint16_t>(config.mixed_port)));
}

// The fields are cleared and the thread moved out under the lock; shutdown, join and close run
// after it is released. The descriptor is closed only after the join, so the loop never calls
// accept4 on a closed or reused number.
void MixedServer::stop() {
  std::thread thread;
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = fd_;
    fd_ = -1;
    port_ = 0;
    thread = std::move(thread_);
  }
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (thread.joinable()) thread.join();
  if (fd >= 0) ::close(fd);
}

// EINTR and ECONNABORTED are retried; any other accept error, such as the one after stop shuts the
// socket down, ends the loop.
void MixedServer::accept_loop(int fd, uint16_t port) {
  for (;;) {
    sockaddr_storage storage;
    socklen_t len = sizeof storage;
    int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&storage), &len, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    Peer peer = peer_of(storage);
    // Each client gets a detached thread holding engine_ by reference, with the listener's port as
    // in_port for rule matching.
    std::thread(handle_client, std::ref(engine_), client, peer, port).detach();
  }
}

}  // namespace standin
