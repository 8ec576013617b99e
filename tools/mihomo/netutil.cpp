/*
 * Wraps POSIX sockets and address text for the proxy. IpAddr holds IPv4 in its first four bytes or
 * IPv6 in all sixteen, and IpPrefix pairs one with a bit count that in_prefix checks. The
 * host:port helpers bracket IPv6 literals. connect_tcp refuses non-loopback targets unless
 * network_allowed, bounds a non-blocking connect by a deadline, and returns a blocking descriptor
 * for write_all and read_http_head; listen_tcp opens listeners.
 */
#include "netutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace standin {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  std::string s(text);
  IpAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) return ip;
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  // Zones are not used on loopback; refuse them rather than guess.
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
  return buf;
}

bool IpAddr::in_prefix(const IpAddr& net, int prefix) const {
  if (v6 != net.v6) return false;
  int total = v6 ? 128 : 32;
  if (prefix < 0 || prefix > total) return false;
  int full = prefix / 8;
  if (std::memcmp(bytes, net.bytes, static_cast<size_t>(full)) != 0) return false;
  int rest = prefix % 8;
  if (rest == 0) return true;
  // The shift is done in int and cut to 8 bits: for rest 2, 0xFF << 6 is 0x3FC0, which becomes
  // 0xC0.
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (bytes[full] & mask) == (net.bytes[full] & mask);
}

bool IpAddr::is_loopback() const {
  // IPv4 is 127/8; IPv6 is ::1 or an IPv4-mapped 127.x.x.x address.
  if (!v6) return bytes[0] == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(bytes, one, 16) == 0) return true;
  // ::ffff:127.x.x.x
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes, mapped, 12) == 0 && bytes[12] == 127;
}

// The list is parsed again on each call. An IPv4-mapped IPv6 address never matches the IPv4
// entries, because in_prefix needs the same family.
bool IpAddr::is_private() const {
  static const char* const nets[] = {"0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10",
                                     "127.0.0.0/8",    "169.254.0.0/16", "172.16.0.0/12",
                                     "192.168.0.0/16", "::/128",         "::1/128",
                                     "fc00::/7",       "fe80::/10"};
  for (const char* n : nets) {
    auto p = IpPrefix::parse(n);
    if (p && p->contains(*this)) return true;
  }
  return false;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > (addr->v6 ? 128 : 32)) return std::nullopt;
  return IpPrefix{*addr, value};
}

std::string IpPrefix::str() const { return addr.str() + "/" + std::to_string(bits); }

// A bracketed host must be followed directly by ':'. An unbracketed host with another colon, such
// as "::1:80", is refused. An empty host (":80") and port 0 are accepted, and the port must be 1
// to 5 digits not over 65535.
bool split_host_port(std::string_view text, std::string& host, uint16_t& port) {
  size_t colon;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = std::string(text.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(text.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;
  }
  std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Any colon in the host, meaning IPv6, adds brackets: "::1" and 80 give "[::1]:80".
std::string join_host_port(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Unset, empty or "0" disallow; any other value, even "false", allows.
bool network_allowed() {
  const char* v = std::getenv("MIHOMO_STANDIN_ALLOW_NETWORK");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Returns addresses in getaddrinfo's order, and an empty list when resolution fails.
std::vector<IpAddr> system_resolve(const std::string& host) {
  std::vector<IpAddr> out;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    IpAddr ip;
    if (ai->ai_family == AF_INET) {
      std::memcpy(ip.bytes, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  freeaddrinfo(list);
  return out;
}

namespace {

// Returns the length matching the family, as bind and connect need.
socklen_t make_sockaddr(const IpAddr& ip, uint16_t port, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (ip.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, ip.bytes, 16);
    return sizeof(sockaddr_in6);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  std::memcpy(&sa->sin_addr, ip.bytes, 4);
  return sizeof(sockaddr_in);
}

// For example, 1.2 ms left plus 0.999 ms truncates to 2 ms. A passed deadline gives 0, so poll
// returns at once, and a wait is capped at 1,000,000 ms.
int remaining_ms(Clock::time_point deadline) {
  // Rounded up, so a wait that times out has really reached the deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now() +
                                                                    std::chrono::microseconds(999)).count();
  if (left < 0) return 0;
  if (left > 1000000) return 1000000;
  return static_cast<int>(left);
}

}  // namespace

// Only the first letter is lowered: "Connection refused" becomes "connection refused".
std::string errno_text(int code) {
  std::string text = std::strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Every error starts with "dial tcp host:port: ". Port 0 is refused first, then a non-loopback
// address while the network is not allowed, before any socket is made.
int connect_tcp(const IpAddr& ip, uint16_t port, Clock::time_point deadline, std::string& error) {
  std::string where = "dial tcp " + join_host_port(ip.str(), port) + ": ";
  if (port == 0) {
    error = where + "invalid port";
    return -1;
  }
  if (!ip.is_loopback() && !network_allowed()) {
    error = where + "connect: network is unreachable (the stand-in core dials loopback addresses only)";
    return -1;
  }
  int fd = ::socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = where + "socket: " + errno_text(errno);
    return -1;
  }
  sockaddr_storage storage;
  socklen_t len = make_sockaddr(ip, port, storage);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), len);
  if (rc != 0 && errno != EINPROGRESS) {
    error = where + "connect: " + errno_text(errno);
    ::close(fd);
    return -1;
  }
  // While the connect is in progress, writability is awaited until the deadline, with EINTR
  // retried on the time left. A timeout reports "i/o timeout"; otherwise SO_ERROR tells whether
  // the connect succeeded.
  if (rc != 0) {
    struct pollfd p = {fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, remaining_ms(deadline));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      error = where + "i/o timeout";
      ::close(fd);
      return -1;
    }
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    if (n < 0 || so_error != 0) {
      error = where + "connect: " + errno_text(n < 0 ? errno : so_error);
      ::close(fd);
      return -1;
    }
  }
  // Back to blocking mode, because write_all and the relay expect blocking reads and writes;
  // TCP_NODELAY sends small writes at once.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Empty data returns
// true without sending, and a send of 0 counts as failure.
bool write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The terminator is searched before the size check, so a head completed by the last read passes
// even past 64 KiB. The buffer can grow to 65536 bytes plus one chunk before failing.
bool read_http_head(int fd, std::string& head, std::string& rest, Clock::time_point deadline) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buffer.substr(0, end + 4);
      rest = buffer.substr(end + 4);
      return true;
    }
    if (buffer.size() > 65536) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

int listen_tcp(const std::string& host, uint16_t port, std::string& error) {
  IpAddr ip;
  if (host.empty() || host == "*") {
    ip = *IpAddr::parse("0.0.0.0");
  } else if (host == "localhost") {
    ip = *IpAddr::parse("127.0.0.1");
  } else if (auto parsed = IpAddr::parse(host)) {
    ip = *parsed;
  } else {
    error = "listen tcp " + join_host_port(host, port) + ": unknown address";
    return -1;
  }
  int fd = ::socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage;
  socklen_t len = make_sockaddr(ip, port, storage);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 128) != 0) {
    error = "listen tcp " + join_host_port(ip.str(), port) + ": bind: " + errno_text(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace standin
