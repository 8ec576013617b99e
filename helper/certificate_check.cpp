/*
 * Checks the TLS certificate a proxy node's server presents and turns it into a JSON record: a
 * state, the validity dates, days left and whether the chain was trusted. check_node_certificate
 * first sorts out nodes that are not checked, then resolves the server, connects within a limit
 * and drives a client handshake over a non-blocking socket through memory BIOs. A Recorder
 * installed as the verify callback keeps the end-entity certificate and OpenSSL's verdict, and the
 * handshake stops as soon as it has them. certificate_urgency ranks records, and
 * chain_certificate_summary uses it to pick the most urgent record of a chain.
 */
#include "helper/certificate_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "base/unicode.h"

namespace qorvane {

namespace {

using Clock = std::chrono::steady_clock;

const TextPair kReality{"REALITY 不使用常规 CA 证书",
                        "REALITY does not use regular CA certificates"};
const TextPair kQuic{"暂不支持 QUIC 证书检查", "QUIC certificate checks are not supported yet"};
const TextPair kNoTls{"此节点未使用 TLS", "This node does not use TLS"};
const TextPair kNoAddress{"缺少 TLS 服务器地址", "Missing TLS server address"};
const TextPair kUnread{"无法读取服务器证书", "Could not read the server certificate"};
const TextPair kBadDates{"证书日期无法解析", "Could not parse certificate dates"};
const TextPair kUntrusted{"证书信任或域名校验未通过", "Certificate trust or hostname check failed"};
const TextPair kChainLead{"入口与出口中最需关注的证书",
                          "The more urgent certificate of the entry and exit"};
const TextPair kChainSeparator{"；", "; "};
const TextPair kChainUnconfirmed{"无法确认链路证书", "Could not confirm the chain certificates"};

// A value a node writes as "on": true, a non-zero number, a non-empty text,
// list or object.
bool truthy(const JsonValue* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case JsonValue::Kind::Null:
      return false;
    case JsonValue::Kind::Bool:
      return value->as_bool();
    case JsonValue::Kind::Number:
      // Any non-zero number counts, negatives and fractions included.
      return value->to_double() != 0;
    case JsonValue::Kind::String:
      return !value->as_string().empty();
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      return value->size() != 0;
  }
  // Reached only for a kind the switch does not list.
  return false;
}

const std::string* non_empty_text(const JsonValue& node, std::string_view key) {
  const std::string* text = node.get_string(key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// A port written as an integer from 0 to 65535; a text or a fraction is not one.
std::optional<uint16_t> node_port(const JsonValue& node) {
  const JsonValue* port = node.get("port");
  // Only an integer of the unsigned kind passes, and anything above 65535 is refused before the
  // narrowing cast.
  if (port == nullptr || !port->is_integer() ||
      port->number_kind() != JsonValue::NumberKind::Unsigned)
    return std::nullopt;
  if (port->as_unsigned() > 65535) return std::nullopt;
  return static_cast<uint16_t>(port->as_unsigned());
}

JsonValue seconds_value(double seconds) {
  // Infinite or NaN seconds become a default JsonValue, not a number.
  return std::isfinite(seconds) ? JsonValue::floating(seconds) : JsonValue();
}

// A double converted to a signed 64-bit integer, saturating; NaN gives 0.
int64_t saturating_int64(double value) {
  if (std::isnan(value)) return 0;
  // 9223372036854775807.0 rounds to 2^63, which int64 cannot hold, so this test catches that value
  // and every larger one before the cast.
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

CertificateRecord unread_record(double checked_at) {
  CertificateRecord record = certificate_status("unknown", pick_text(kUnread));
  record.set("checked_at", seconds_value(checked_at));
  return record;
}

// Letters, digits, "-" and "_" in labels of 1 to 63 characters that neither
// begin nor end with "-", at most 253 characters without a final ".", and
// a last label that is not all digits (that would be an address).
bool is_dns_name(std::string_view name) {
  // One trailing dot is allowed and removed before the length checks.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool all_digits = true;
  size_t start = 0;
  // Using <= lets a name that still ends in "." reach an empty last label and fail; e.g. "a.."
  // becomes "a.", with labels "a" and "".
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    all_digits = true;
    for (char c : label) {
      bool digit = c >= '0' && c <= '9';
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      all_digits = all_digits && digit;
    }
    start = end + 1;
  }
  return !all_digits;
}

// An IPv4 or IPv6 literal with its socket address for port.
std::optional<sockaddr_storage> ip_literal(const std::string& text, uint16_t port,
                                           socklen_t& length) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  // IPv4 is tried first. The zeroed storage leaves the rest of each structure at zero, and length
  // tells the caller which structure was filled.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return address;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

// The literal itself, else the first address the system resolver gives.
std::optional<sockaddr_storage> server_address(const std::string& server, uint16_t port,
                                               socklen_t& length) {
  if (auto literal = ip_literal(server, port, length)) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The port goes in as a decimal service string, so the returned address already carries it; only
  // the first result is used, and no other is tried if connecting to it fails.
  if (::getaddrinfo(server.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr)
    return std::nullopt;
  sockaddr_storage address{};
  std::optional<sockaddr_storage> first;
  // An address larger than the storage gives none; the list is freed either way.
  if (found->ai_addrlen <= sizeof address) {
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    first = address;
  }
  ::freeaddrinfo(found);
  return first;
}

// Owns one descriptor and closes it on destruction, unless it is negative; copying is deleted so
// only one owner closes it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamps to 0 once the deadline has passed, so poll returns at once instead of blocking.
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits for events on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // The remaining time is worked out again on each pass, so a retry after EINTR never extends the
  // deadline. Any returned event counts as ready, error and hang-up included; the next call finds
  // out which.
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A non-blocking TCP connection, or none after a failure or the limit.
std::unique_ptr<Socket> connect_with_limit(const sockaddr_storage& address, socklen_t length,
                                           std::chrono::milliseconds limit) {
  // Non-blocking from the start, so connect returns EINPROGRESS instead of blocking until it
  // completes; close-on-exec keeps the descriptor out of child programs.
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto socket = std::make_unique<Socket>(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return socket;
  if (errno != EINPROGRESS) return nullptr;
  // Writability only means the attempt ended; SO_ERROR tells whether it succeeded.
  if (!wait_for(fd, POLLOUT, Clock::now() + limit)) return nullptr;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return nullptr;
  return socket;
}

// Writes every byte before the deadline, never raising SIGPIPE.
bool send_all(int fd, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // A full socket buffer waits for room until the deadline; a send of zero bytes or any other
    // error gives false.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline))
      continue;
    return false;
  }
  return true;
}

// The certificate verifier of one check. OpenSSL's own chain verification
// (the system's trust store, the server name, validity dates) gives the
// verdict; the end-entity certificate is kept before the verdict goes back,
// so a rejected chain still yields its dates.
struct Recorder {
  bool seen = false;
  std::string leaf_der;  // the end-entity certificate of the last check
  bool trusted = false;

  // SSL_CTX_set_cert_verify_callback: runs inside the handshake call on the
  // checking thread.
  static int check_server_certificate(X509_STORE_CTX* store, void* self) {
    auto* recorder = static_cast<Recorder*>(self);
    // Verifies in full first, then keeps the leaf whatever the verdict. Returning 0 on failure
    // makes the handshake abort, and by then the certificate is already kept.
    int verdict = X509_verify_cert(store);
    std::string der;
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      unsigned char* bytes = nullptr;
      int size = i2d_X509(leaf, &bytes);
      if (size > 0) der.assign(reinterpret_cast<char*>(bytes), static_cast<size_t>(size));
      // Freed right after the copy; a null pointer left by a failed encoding is also passed here.
      OPENSSL_free(bytes);
    }
    // If the leaf could not be encoded, seen stays false, and the check later reports the
    // certificate as unread.
    if (!der.empty()) {
      recorder->seen = true;
      recorder->leaf_der = std::move(der);
      recorder->trusted = verdict == 1;
    }
    return verdict == 1 ? 1 : 0;
  }
};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// The ALPN list in wire form; none when an entry cannot be sent.
std::optional<std::string> alpn_wire(const JsonValue& node) {
  std::string wire;
  const JsonValue* alpn = node.get("alpn");
  // No alpn array gives an empty wire, so no ALPN is offered. Entries that are not strings are
  // skipped, but an empty entry or one over 255 bytes refuses the node, because its length prefix
  // is one byte. E.g. ["h2","http/1.1"] gives byte 2, h2, byte 8, http/1.1.
  if (alpn == nullptr || !alpn->is_array()) return wire;
  for (const JsonValue& item : alpn->as_array()) {
    if (!item.is_string()) continue;
    const std::string& protocol = item.as_string();
    if (protocol.empty() || protocol.size() > 255) return std::nullopt;
    wire.push_back(static_cast<char>(protocol.size()));
    wire += protocol;
  }
  return wire;
}

// A client for the server identity: SNI and the name check for a DNS name,
// the address check for an IP literal.
std::unique_ptr<SSL, SslFree> make_client(SSL_CTX* ctx, const std::string& identity,
                                          const std::string& alpn) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  if (!ssl) return nullptr;
  if (!alpn.empty() &&
      SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size())) != 0)
    return nullptr;
  socklen_t unused = 0;
  // An IP literal identity is checked against the certificate's IP entries and is not sent as SNI,
  // which carries host names only; an identity that is neither an IP nor a DNS name gives no
  // client.
  if (ip_literal(identity, 0, unused)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), identity.c_str()) != 1)
      return nullptr;
  } else if (is_dns_name(identity)) {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), identity.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), identity.c_str()) != 1)
      return nullptr;
  } else {
    return nullptr;
  }
  // Memory BIOs keep OpenSSL off the socket: pump_handshake copies received bytes into incoming,
  // and flush_records drains outgoing to the socket.
  BIO* incoming = BIO_new(BIO_s_mem());
  BIO* outgoing = BIO_new(BIO_s_mem());
  if (incoming == nullptr || outgoing == nullptr) {
    BIO_free(incoming);
    BIO_free(outgoing);
    return nullptr;
  }
  // An empty inbox means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(incoming, -1);
  // The BIOs now belong to ssl and are freed with it.
  SSL_set_bio(ssl.get(), incoming, outgoing);
  SSL_set_connect_state(ssl.get());
  return ssl;
}

// Sends what the client has queued; false when the socket refuses it.
bool flush_records(SSL* ssl, int fd, Clock::time_point deadline) {
  BIO* outgoing = SSL_get_wbio(ssl);
  char buffer[16384];
  // Drains in 16 KiB slices until the outgoing BIO is empty; a failed read only ends the loop.
  while (BIO_ctrl_pending(outgoing) > 0) {
    int size = BIO_read(outgoing, buffer, sizeof buffer);
    if (size <= 0) break;
    if (!send_all(fd, buffer, static_cast<size_t>(size), deadline)) return false;
  }
  return true;
}

// Runs the handshake until a certificate was seen, the handshake ended,
// failed, or the deadline passed. No application data is ever sent.
void pump_handshake(SSL* ssl, int fd, const Recorder& recorder, Clock::time_point deadline) {
  char buffer[16384];
  for (;;) {
    // Checking seen before each step ends the exchange right after the verify callback ran,
    // without waiting for the rest of the server's handshake.
    if (recorder.seen || Clock::now() >= deadline) return;
    int step = SSL_do_handshake(ssl);
    // SSL_do_handshake only writes into the memory BIO, so records are flushed after every step;
    // the ClientHello leaves on the first pass.
    if (!flush_records(ssl, fd, deadline)) return;
    if (step == 1) return;
    // Only a need for more input continues; any other error, including a rejected chain, ends the
    // pump.
    if (SSL_get_error(ssl, step) != SSL_ERROR_WANT_READ) return;
    if (recorder.seen) return;
    if (!wait_for(fd, POLLIN, deadline)) return;
    ssize_t got;
    do got = ::recv(fd, buffer, sizeof buffer, 0);
    while (got < 0 && errno == EINTR);
    // A spurious wake-up loops back to another step; a result of zero means the server closed the
    // connection.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return;
    // A short write into the memory BIO counts as a failure.
    if (BIO_write(SSL_get_rbio(ssl), buffer, static_cast<int>(got)) != got) return;
  }
}

// Seconds since 1970 UTC of a certificate time; none when it does not parse.
std::optional<double> epoch_seconds(const ASN1_TIME* time) {
  std::tm parts{};
  // ASN1_TIME_to_tm gives a broken-down UTC time, and timegm reads it as UTC, so the local time
  // zone plays no part.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  return static_cast<double>(::timegm(&parts));
}

}  // namespace

double wall_clock_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A clock set before 1970 gives 0, never a negative time.
  if (now.tv_sec < 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

CertificateRecord certificate_status(const std::string& state, const std::string& reason) {
  CertificateRecord record = JsonValue::object();
  record.set("state", json_string(state));
  record.set("reason", json_string(reason));
  return record;
}

CertificateRecord certificate_record(bool trusted, double not_before, double not_after,
                                     double now) {
  // A certificate whose end is not after its start gets a status with no dates. Later states are
  // tried in order, so an expired certificate that is also untrusted reports expired.
  if (not_after <= not_before) return certificate_status("unknown", pick_text(kBadDates));
  const char* state = "valid";
  if (now < not_before)
    state = "not_yet_valid";
  else if (now >= not_after)
    state = "expired";
  else if (!trusted)
    state = "untrusted";
  else if (not_after - now <= kExpiringWithinSeconds)
    state = "expiring";
  CertificateRecord record = JsonValue::object();
  record.set("state", json_string(state));
  record.set("not_before", seconds_value(not_before));
  record.set("not_after", seconds_value(not_after));
  // Rounds up: 1.2 days left gives 2 and 0.5 gives 1; after expiry, -1.5 days gives -1.
  record.set("days_left",
             JsonValue::integer(saturating_int64(std::ceil((not_after - now) / 86400))));
  record.set("trusted", JsonValue::boolean(trusted));
  record.set("checked_at", seconds_value(now));
  return record;
}

std::pair<int, double> certificate_urgency(const CertificateRecord& record) {
  // Lower is more urgent; an unknown or missing state ranks 3, between untrusted and expiring. A
  // missing or non-numeric not_after sorts as infinitely far, so it loses ties.
  int urgency = 3;
  if (const std::string* state = record.get_string("state")) {
    if (*state == "expired")
      urgency = 0;
    else if (*state == "not_yet_valid")
      urgency = 1;
    else if (*state == "untrusted")
      urgency = 2;
    else if (*state == "expiring")
      urgency = 4;
    else if (*state == "valid")
      urgency = 5;
    else if (*state == "not_applicable")
      urgency = 6;
  }
  const JsonValue* not_after = record.get("not_after");
  double end = not_after != nullptr && not_after->is_number()
                   ? not_after->to_double()
                   : std::numeric_limits<double>::infinity();
  return {urgency, end};
}

CertificateRecord chain_certificate_summary(const std::vector<CertificateRecord>& records) {
  if (records.empty()) return certificate_status("unknown", pick_text(kChainUnconfirmed));
  size_t best = 0;
  auto best_key = certificate_urgency(records[0]);
  for (size_t i = 1; i < records.size(); ++i) {
    auto key = certificate_urgency(records[i]);
    // Ties keep the earlier record: the entry wins over the exit.
    if (key.first < best_key.first ||
        (key.first == best_key.first && best_key.second > key.second)) {
      best = i;
      best_key = key;
    }
  }
  // A record that is not an object becomes an empty object so fields can be set. The reason
  // becomes the lead text, followed by the separator and the old reason when there was one.
  CertificateRecord summary = records[best].is_object() ? records[best] : JsonValue::object();
  summary.set("chain", JsonValue::boolean(true));
  std::string reason = pick_text(kChainLead);
  if (const std::string* old = summary.get_string("reason"); old != nullptr && !old->empty())
    reason += pick_text(kChainSeparator) + *old;
  summary.set("reason", json_string(std::move(reason)));
  return summary;
}

CertificateRecord check_node_certificate(const JsonValue& node,
                                         const CertificateCheckLimits& limits) {
  const std::string* type_text = node.get_string("type");
  std::string type = ascii_lower(type_text != nullptr ? *type_text : std::string());
  // The order decides: a REALITY node is not applicable even with a QUIC type or tls set, and
  // trojan is checked without a tls flag.
  if (truthy(node.get("reality-opts")))
    return certificate_status("not_applicable", pick_text(kReality));
  if (type == "tuic" || type == "quic" || type == "hysteria" || type == "hysteria2")
    return certificate_status("unsupported", pick_text(kQuic));
  if (type != "trojan" && !truthy(node.get("tls")))
    return certificate_status("not_applicable", pick_text(kNoTls));

  const std::string* server = non_empty_text(node, "server");
  std::optional<uint16_t> port = node_port(node);
  if (server == nullptr || !port) return certificate_status("unknown", pick_text(kNoAddress));
  // The name verified is servername, else sni, else the server itself; empty texts are skipped.
  const std::string* identity = non_empty_text(node, "servername");
  if (identity == nullptr) identity = non_empty_text(node, "sni");
  if (identity == nullptr) identity = server;

  // From here on every failure is "could not read", stamped now.
  const double checked_at = wall_clock_seconds();
  std::optional<std::string> alpn = alpn_wire(node);
  if (!alpn) return unread_record(checked_at);

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return unread_record(checked_at);
  // SSL_CERT_FILE and SSL_CERT_DIR, else the system's bundle; an unreadable
  // store leaves every chain untrusted, which the record then says.
  SSL_CTX_set_default_verify_paths(ctx.get());
  Recorder recorder;
  // The recorder lives in this frame, and the handshake runs only inside this function, so ctx's
  // pointer to it is used only while it exists.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), &Recorder::check_server_certificate, &recorder);
  std::unique_ptr<SSL, SslFree> ssl = make_client(ctx.get(), *identity, *alpn);
  if (!ssl) return unread_record(checked_at);

  socklen_t length = 0;
  std::optional<sockaddr_storage> address = server_address(*server, *port, length);
  if (!address) return unread_record(checked_at);
  {
    // The socket closes when this scope ends, right after the handshake pump and before the
    // certificate is parsed.
    std::unique_ptr<Socket> socket = connect_with_limit(*address, length, limits.connect);
    if (!socket) return unread_record(checked_at);
    pump_handshake(ssl.get(), socket->fd(), recorder, Clock::now() + limits.handshake);
  }
  // Freeing the client early is harmless, because the recorder holds its own copy of the leaf.
  ssl.reset();
  if (!recorder.seen) return unread_record(checked_at);

  const unsigned char* der = reinterpret_cast<const unsigned char*>(recorder.leaf_der.data());
  // d2i_X509 moves der past what it read, while leaf_der itself stays as it is.
  std::unique_ptr<X509, X509Free> leaf(
      d2i_X509(nullptr, &der, static_cast<long>(recorder.leaf_der.size())));
  if (!leaf) return unread_record(checked_at);
  std::optional<double> not_before = epoch_seconds(X509_get0_notBefore(leaf.get()));
  std::optional<double> not_after = epoch_seconds(X509_get0_notAfter(leaf.get()));
  if (!not_before || !not_after) return unread_record(checked_at);

  // The time is read again here, so the state reflects the moment after the handshake, while
  // unread records carry the earlier stamp.
  CertificateRecord record =
      certificate_record(recorder.trusted, *not_before, *not_after, wall_clock_seconds());
  // In place of the dates message, or after checked_at.
  if (!recorder.trusted) record.set("reason", json_string(pick_text(kUntrusted)));
  return record;
}

}  // namespace qorvane
