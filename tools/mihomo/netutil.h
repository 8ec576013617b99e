// Addresses, name resolution and sockets for the mixed port, the delay test
// and the controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

using Clock = std::chrono::steady_clock;

struct IpAddr {
  bool v6 = false;
  uint8_t bytes[16] = {};  // IPv4 uses the first four

  static std::optional<IpAddr> parse(std::string_view text);
  std::string str() const;
  bool is_loopback() const;
  // Loopback, private, link-local, shared and unspecified ranges.
  bool is_private() const;
  // True when the first `prefix` bits equal those of `net` (same family).
  bool in_prefix(const IpAddr& net, int prefix) const;
};

// A parsed "ADDRESS/BITS".
struct IpPrefix {
  IpAddr addr;
  int bits = 0;
  static std::optional<IpPrefix> parse(std::string_view text);
  std::string str() const;
  bool contains(const IpAddr& ip) const { return ip.in_prefix(addr, bits); }
};

// "host:port" split; IPv6 literals come in square brackets. Nothing on bad input.
bool split_host_port(std::string_view text, std::string& host, uint16_t& port);
// host:port as the core writes a remote address: IPv6 literals in brackets.
std::string join_host_port(const std::string& host, uint16_t port);

// The stand-in dials loopback only and never asks the system resolver unless
// MIHOMO_STANDIN_ALLOW_NETWORK is set to a non-empty value other than "0".
bool network_allowed();

// Resolves a name with the system resolver (only called when the network is allowed).
std::vector<IpAddr> system_resolve(const std::string& host);

// Connects to ip:port before `deadline`; the descriptor or -1 with `error`
// in the style of the real core's dial errors.
int connect_tcp(const IpAddr& ip, uint16_t port, Clock::time_point deadline, std::string& error);

// The system's text for an errno value in lower case, as Go spells it
// ("connection refused").
std::string errno_text(int code);

// Writes everything; false on error.
bool write_all(int fd, std::string_view data);

// Reads an HTTP head (up to and including the blank line) into `head`, with
// any bytes after it left in `rest`. False on EOF, error, overlong head or
// `deadline`.
bool read_http_head(int fd, std::string& head, std::string& rest, Clock::time_point deadline);

// A listening TCP socket on host:port ("" or "*" = every address); -1 and `error` on failure.
int listen_tcp(const std::string& host, uint16_t port, std::string& error);

}  // namespace standin
