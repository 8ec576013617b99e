// The certificate check: records from dates and the trust verdict, the chain
// summary, nodes that need no connection, and handshakes with local TLS
// servers presenting the test CA's leaves (trusted through SSL_CERT_FILE).
#include "helper/certificate_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;
using namespace std::chrono_literals;

// A day in seconds and a fixed current time. certificate_record takes the time as an argument, so
// the states and day counts below never depend on the real clock.
constexpr double kDay = 86400;
constexpr double kNow = 1'700'000'000;

// Parses a JSON literal written in a test. A parse failure is reported as a non-fatal failure
// naming the text, and an empty JsonValue comes back so the test goes on instead of dereferencing
// a failed result.
JsonValue json(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : JsonValue();
}

std::string state_of(const JsonValue& record) {
  const std::string* state = record.get_string("state");
  return state != nullptr ? *state : "<none>";
}

// Keys come in the object's own iteration order. Tests compare whole vectors, so they check the
// order of a record's keys as well as their presence.
std::vector<std::string> keys_of(const JsonValue& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.as_object()) keys.push_back(key);
  return keys;
}

// Read together, the cases fix the rules. A certificate is expired when not_after <= now, and not
// yet valid only when not_before > now. It is expiring at 30 days or fewer. days_left rounds up,
// so 30 days plus one second gives 31 and a date 36 hours past gives -1. Expired and not_yet_valid
// beat an untrusted verdict, while untrusted beats expiring and valid.
TEST(CertificateRecord, StatesByPrecedence) {
  struct Case {
    const char* what;
    bool trusted;
    double not_before, not_after;
    const char* state;
    int64_t days_left;
  };
  // Each boundary sits beside its neighbour: exactly 30 days against 30 days and a second,
  // notAfter at now against one second later, and notBefore at now against a day later.
  const Case cases[] = {
      {"far from expiry", true, kNow - kDay, kNow + 90 * kDay, "valid", 90},
      {"exactly 30 days left", true, kNow - kDay, kNow + 30 * kDay, "expiring", 30},
      {"30 days and a second", true, kNow - kDay, kNow + 30 * kDay + 1, "valid", 31},
      {"expires in one second", true, kNow - kDay, kNow + 1, "expiring", 1},
      {"notAfter is now", true, kNow - kDay, kNow, "expired", 0},
      {"expired 36 hours ago", true, kNow - 9 * kDay, kNow - 1.5 * kDay, "expired", -1},
      {"notBefore is now", true, kNow, kNow + 90 * kDay, "valid", 90},
      {"starts tomorrow", true, kNow + kDay, kNow + 90 * kDay, "not_yet_valid", 90},
      {"untrusted", false, kNow - kDay, kNow + 90 * kDay, "untrusted", 90},
      {"untrusted and expiring", false, kNow - kDay, kNow + 2 * kDay, "untrusted", 2},
      {"untrusted and expired", false, kNow - 9 * kDay, kNow - kDay, "expired", -1},
      {"untrusted, not yet valid", false, kNow + kDay, kNow + 9 * kDay, "not_yet_valid", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue record = certificate_record(c.trusted, c.not_before, c.not_after, kNow);
    EXPECT_EQ(state_of(record), c.state);
    // Every well-formed record has exactly these six keys, in this order, and no reason key,
    // whatever its state.
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"state", "not_before", "not_after",
                                                         "days_left", "trusted", "checked_at"}));
    // days_left comes from not_after alone, so the starts-tomorrow case still reports 90.
    EXPECT_EQ(record.get("days_left")->to_int64(), c.days_left);
    EXPECT_EQ(record.get("not_after")->to_double(), c.not_after);
    EXPECT_EQ(record.get("trusted")->as_bool(), c.trusted);
    // checked_at echoes the time passed in, not the wall clock.
    EXPECT_EQ(record.get("checked_at")->to_double(), kNow);
  }
}

TEST(CertificateRecord, DatesOutOfOrderAndExtremes) {
  qt::EnvOverride en{{"QORVANE_LANG", "en"}};
  // Here notBefore is kNow, so a notAfter equal to or before it is rejected as unparseable. The
  // record shrinks to state and reason, with no dates and no trust flag.
  for (double not_after : {kNow, kNow - 1}) {
    EXPECT_EQ(to_json_text(certificate_record(true, kNow, not_after, kNow)),
              R"({"state":"unknown","reason":"Could not parse certificate dates"})");
  }
  // days_left saturates instead of wrapping; a date that is not finite is null.
  JsonValue far = certificate_record(true, kNow - kDay, 1e300, kNow);
  // 1e300 seconds is about 1.16e295 days, far past the int64 range, so the count clamps to
  // INT64_MAX.
  EXPECT_EQ(far.get("days_left")->to_int64(), INT64_MAX);
  JsonValue endless =
      certificate_record(true, kNow - kDay, std::numeric_limits<double>::infinity(), kNow);
  // An infinite notAfter is written as null, yet it still compares as later than now, so the state
  // stays valid.
  EXPECT_TRUE(endless.get("not_after")->is_null());
  EXPECT_EQ(state_of(endless), "valid");
}

// Urgency is a sort key where lower means more urgent: expired 0, not_yet_valid 1, untrusted 2,
// expiring 4, valid 5 and not_applicable 6. Unknown, unsupported, any unrecognised or non-string
// state, and a missing state all get 3. The second value is not_after only when it is a JSON
// number; otherwise it is infinity, so a string date such as "9" sorts as having no end.
TEST(CertificateUrgency, OrderAndEndDate) {
  struct Case {
    const char* record;
    int urgency;
    double not_after;
  };
  // Infinity is the end date reported for records without a numeric not_after.
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {R"({"state":"expired","not_after":5})", 0, 5},
      {R"({"state":"not_yet_valid","not_after":7.5})", 1, 7.5},
      {R"({"state":"untrusted"})", 2, inf},
      {R"({"state":"unknown"})", 3, inf},
      {R"({"state":"unsupported"})", 3, inf},
      {R"({"state":"odd","not_after":"9"})", 3, inf},
      {R"({"state":7})", 3, inf},
      {R"({})", 3, inf},
      {R"({"state":"expiring","not_after":-3})", 4, -3},
      {R"({"state":"valid"})", 5, inf},
      {R"({"state":"not_applicable"})", 6, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto [urgency, not_after] = certificate_urgency(json(c.record));
    EXPECT_EQ(urgency, c.urgency);
    EXPECT_EQ(not_after, c.not_after);
  }
}

// The summary takes the record with the lower urgency. A tie goes to the earlier not_after, and a
// full tie keeps the entry. It then adds "chain":true and a lead sentence.
TEST(ChainCertificateSummary, PicksTheMoreUrgentAndLeadsTheReason) {
  qt::EnvOverride en{{"QORVANE_LANG", "en"}};
  struct Case {
    const char* what;
    const char* entry;
    const char* exit;
    const char* summary;
  };
  // Key order shows how the lead is added. A record without a reason, or with an empty one, gets
  // the lead alone as its reason. An existing reason keeps its place and becomes the lead, a
  // separator and the old text. A fresh reason key is appended after chain; a reused one stays
  // where it was, with chain after it.
  const Case cases[] = {
      {"both expiring: the earlier end wins", R"({"state":"expiring","not_after":200})",
       R"({"state":"expiring","not_after":100})",
       R"({"state":"expiring","not_after":100,"chain":true,"reason":"The more urgent certificate of the entry and exit"})"},
      {"unknown beats valid, lead text alone", R"({"state":"unknown"})",
       R"({"state":"valid","not_after":100})",
       R"({"state":"unknown","chain":true,"reason":"The more urgent certificate of the entry and exit"})"},
      {"the exit's trust message follows the lead", R"({"state":"valid","not_after":100})",
       R"({"state":"untrusted","reason":"Certificate trust or hostname check failed"})",
       R"({"state":"untrusted","reason":"The more urgent certificate of the entry and exit; Certificate trust or hostname check failed","chain":true})"},
      {"a full tie keeps the entry", R"({"state":"valid","not_after":100,"side":"entry"})",
       R"({"state":"valid","not_after":100,"side":"exit"})",
       R"({"state":"valid","not_after":100,"side":"entry","chain":true,"reason":"The more urgent certificate of the entry and exit"})"},
      {"an empty reason counts as none", R"({"state":"expired","reason":""})",
       R"({"state":"valid"})",
       R"({"state":"expired","reason":"The more urgent certificate of the entry and exit","chain":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Entry is passed first and exit second, and that order decides the full-tie case.
    EXPECT_EQ(to_json_text(chain_certificate_summary({json(c.entry), json(c.exit)})), c.summary);
  }
  // With no records there is nothing to rank, so the result is an unknown state with its own
  // reason and no chain key.
  EXPECT_EQ(to_json_text(chain_certificate_summary({})),
            R"({"state":"unknown","reason":"Could not confirm the chain certificates"})");

  // The lead text and the separator both follow QORVANE_LANG. A lone record is still summarised
  // and marked.
  qt::EnvOverride zh{{"QORVANE_LANG", "zh"}};
  EXPECT_EQ(*chain_certificate_summary({json(R"({"state":"untrusted","reason":"原因"})")})
                 .get_string("reason"),
            "入口与出口中最需关注的证书；原因");
}

// Nodes answered without a connection, and address faults.
TEST(CheckNodeCertificate, RecordsWithoutAConnection) {
  // Sets the language for this test so every expected reason is the English text.
  qt::EnvOverride en{{"QORVANE_LANG", "en"}};
  struct Case {
    const char* node;
    const char* record;
  };
  // Each answer here comes from the node alone. Plain ss, a false tls and a tls of 0 all mean no
  // TLS. A reality-opts object gives not_applicable even with tls true or on a QUIC type, so it
  // takes precedence over the QUIC answer. Hysteria2 is still recognised with a capital letter.
  // The port must be an integer from 0 to 65535, and the server a non-empty string; otherwise the
  // record is missing-address.
  const Case cases[] = {
      {R"({"type":"vless","server":"127.0.0.1","port":443,"tls":false})",
       R"({"state":"not_applicable","reason":"This node does not use TLS"})"},
      {R"({"type":"ss","server":"127.0.0.1","port":443})",
       R"({"state":"not_applicable","reason":"This node does not use TLS"})"},
      {R"({"type":"vmess","server":"127.0.0.1","port":443,"tls":0})",
       R"({"state":"not_applicable","reason":"This node does not use TLS"})"},
      {R"({"type":"vless","server":"127.0.0.1","port":443,"tls":true,"reality-opts":{"public-key":"k"}})",
       R"({"state":"not_applicable","reason":"REALITY does not use regular CA certificates"})"},
      {R"({"type":"hysteria2","server":"127.0.0.1","port":443,"reality-opts":{"a":1}})",
       R"({"state":"not_applicable","reason":"REALITY does not use regular CA certificates"})"},
      {R"({"type":"Hysteria2","server":"127.0.0.1","port":443})",
       R"({"state":"unsupported","reason":"QUIC certificate checks are not supported yet"})"},
      {R"({"type":"tuic","server":"127.0.0.1","port":443,"tls":true})",
       R"({"state":"unsupported","reason":"QUIC certificate checks are not supported yet"})"},
      {R"({"type":"trojan","server":"127.0.0.1","port":"443"})",
       R"({"state":"unknown","reason":"Missing TLS server address"})"},
      {R"({"type":"trojan","server":"127.0.0.1","port":70000})",
       R"({"state":"unknown","reason":"Missing TLS server address"})"},
      {R"({"type":"trojan","server":"127.0.0.1","port":-1})",
       R"({"state":"unknown","reason":"Missing TLS server address"})"},
      {R"({"type":"trojan","server":"127.0.0.1","port":443.5})",
       R"({"state":"unknown","reason":"Missing TLS server address"})"},
      {R"({"type":"trojan","server":"","port":443})",
       R"({"state":"unknown","reason":"Missing TLS server address"})"},
      {R"({"type":"vless","port":443,"tls":true})",
       R"({"state":"unknown","reason":"Missing TLS server address"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    // Whole records are compared as text, so these answers carry only state and reason, with no
    // checked_at.
    EXPECT_EQ(to_json_text(check_node_certificate(json(c.node))), c.record);
  }
  qt::EnvOverride zh{{"QORVANE_LANG", "zh"}};
  // A bare type is enough: the no-TLS answer needs no server or port, and its reason follows the
  // language.
  EXPECT_EQ(*check_node_certificate(json(R"({"type":"ss"})")).get_string("reason"),
            "此节点未使用 TLS");
}

// A listener that completes TCP connections but never reads or answers.
class SilentListener {
 public:
  // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then reads
  // back.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    // Because listen is called and accept never is, the kernel completes client connections into
    // the backlog. A client therefore connects but never gets a TLS reply.
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Local TLS servers presenting the test CA's leaves, the CA trusted.
class LiveCertificateTest : public ::testing::Test {
 protected:
  // dir_ and ca_ are declared before env_, so they are built first. The CA's PEM therefore exists
  // in the folder before SSL_CERT_FILE and SSL_CERT_DIR point the default trust store at it.
  // Reordering the members would break this.
  LiveCertificateTest()
      : env_{{"SSL_CERT_FILE", ca_.write_pem(dir_.path())},
             {"SSL_CERT_DIR", dir_.path()},
             {"QORVANE_LANG", "en"}} {}

  // A trojan node for a server presenting leaf, with extra keys.
  JsonValue check(const qt::TestCertificate& leaf, const std::string& extra = "") {
    // The server is started before the check and torn down when check returns, so each call gets a
    // fresh server and port.
    qt::TestServer server(leaf);
    server.start();
    return check_node_certificate(node(server.port(), extra));
  }
  static JsonValue node(uint16_t port, const std::string& extra) {
    return json(R"({"name":"n","type":"trojan","server":"127.0.0.1","port":)" +
                std::to_string(port) + extra + "}");
  }

  qt::TempDir dir_{"qorvane-certs"};
  qt::TestCa ca_;
  qt::EnvOverride env_;
};

// Expired and not-yet-valid leaves fail verification, so trusted is false, yet their state still
// comes from the dates. Self-signed and wrong-name leaves give untrusted. The name checked is a
// non-empty servername, else sni, else the server address.
TEST_F(LiveCertificateTest, LeafKindsGiveTheirStates) {
  struct Case {
    qt::LeafKind kind;
    const char* extra;
    const char* state;
    bool trusted;
  };
  const Case cases[] = {
      {qt::LeafKind::valid, R"(,"sni":"localhost")", "valid", true},
      {qt::LeafKind::valid, "", "valid", true},  // the server's address, an IP name of the leaf
      {qt::LeafKind::expiring_in_20_days, R"(,"sni":"localhost")", "expiring", true},
      {qt::LeafKind::expired, R"(,"sni":"localhost")", "expired", false},
      {qt::LeafKind::not_yet_valid, R"(,"sni":"localhost")", "not_yet_valid", false},
      {qt::LeafKind::self_signed, R"(,"sni":"localhost")", "untrusted", false},
      {qt::LeafKind::wrong_name, R"(,"sni":"localhost")", "untrusted", false},
      // An empty servername gives way to sni.
      {qt::LeafKind::valid, R"(,"servername":"","sni":"other.example")", "untrusted", false},
      {qt::LeafKind::valid, R"(,"servername":"localhost","sni":"other.example")", "valid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.extra);
    qt::TestCertificate leaf = ca_.leaf(c.kind);
    // before and the second wall-clock read bracket checked_at, which must fall within the call.
    double before = wall_clock_seconds();
    JsonValue record = check(leaf, c.extra);
    EXPECT_EQ(state_of(record), c.state) << to_json_text(record);
    ASSERT_NE(record.get("trusted"), nullptr) << to_json_text(record);
    EXPECT_EQ(record.get("trusted")->as_bool(), c.trusted);
    // Dates are read from the leaf even when it fails verification.
    EXPECT_EQ(record.get("not_before")->to_double(), static_cast<double>(leaf.not_before_epoch()));
    EXPECT_EQ(record.get("not_after")->to_double(), static_cast<double>(leaf.not_after_epoch()));
    double checked_at = record.get("checked_at")->to_double();
    EXPECT_GE(checked_at, before);
    EXPECT_LE(checked_at, wall_clock_seconds());
    // Trusted records carry no reason key; failed ones end with it as their last key.
    if (c.trusted) {
      EXPECT_EQ(record.get("reason"), nullptr);
    } else {
      EXPECT_EQ(keys_of(record).back(), "reason");
      EXPECT_EQ(*record.get_string("reason"), "Certificate trust or hostname check failed");
    }
    if (c.kind == qt::LeafKind::expiring_in_20_days) {
      // A leaf with twenty days left gives a days_left of 20.
      EXPECT_EQ(record.get("days_left")->to_int64(), 20);
    }
  }
}

// The trust store holds only the root, so this passes only if the intermediate the server sends is
// used to build the chain.
TEST_F(LiveCertificateTest, AnIntermediateSentByTheServerIsFollowed) {
  qt::TestCa intermediate = ca_.intermediate("Qorvane Test Intermediate");
  JsonValue record = check(intermediate.leaf(qt::LeafKind::valid), R"(,"sni":"localhost")");
  EXPECT_EQ(state_of(record), "valid") << to_json_text(record);
}

TEST_F(LiveCertificateTest, WithoutTheCaEveryChainIsUntrusted) {
  // Declared inside the test, this override is applied after the fixture's and replaces its trust
  // store with an empty file and folder.
  qt::TempDir empty("qorvane-no-ca");
  qt::EnvOverride untrusted{{"SSL_CERT_FILE", empty.write("none.pem", "")},
                            {"SSL_CERT_DIR", empty.path()}};
  // An explicit tls of true still takes the TLS path.
  JsonValue record = check(ca_.leaf(qt::LeafKind::valid), R"(,"tls":true,"sni":"localhost")");
  EXPECT_EQ(state_of(record), "untrusted") << to_json_text(record);
  EXPECT_FALSE(record.get("trusted")->as_bool());
}

TEST_F(LiveCertificateTest, UnreadableServersGiveTheUnreadRecord) {
  // The unread record has exactly state, reason and checked_at, with no dates and no trusted flag.
  auto expect_unread = [](const JsonValue& record) {
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"state", "reason", "checked_at"}))
        << to_json_text(record);
    EXPECT_EQ(state_of(record), "unknown");
    EXPECT_EQ(*record.get_string("reason"), "Could not read the server certificate");
  };
  {
    SCOPED_TRACE("closed port");
    qt::ClosedPort closed;
    expect_unread(check_node_certificate(node(closed.port(), "")));
  }
  {
    SCOPED_TRACE("port 0 passes the address step and fails to connect");
    // Port 0 is within the accepted range, so the address step passes and the failure comes at
    // connect.
    expect_unread(check_node_certificate(node(0, "")));
  }
  {
    SCOPED_TRACE("a server name that is neither a DNS name nor an address");
    qt::TestServer server(ca_.leaf(qt::LeafKind::valid));
    server.start();
    // A malformed sni does not give the missing-address record. It fails later and reads as
    // unread, even though the server itself is fine.
    expect_unread(check_node_certificate(node(server.port(), R"(,"sni":"bad name!")")));
  }
  {
    SCOPED_TRACE("not TLS at all");
    // This server answers without TLS, so the handshake cannot complete.
    qt::TestServer plain;
    plain.start();
    expect_unread(check_node_certificate(node(plain.port(), "")));
  }
  {
    SCOPED_TRACE("a listener that never speaks is given up at the handshake deadline");
    SilentListener silent;
    CertificateCheckLimits limits;
    // A short handshake deadline. The elapsed time must be at least this and under two seconds,
    // showing that the check waits out the deadline and then gives up.
    limits.handshake = 400ms;
    auto start = std::chrono::steady_clock::now();
    expect_unread(check_node_certificate(node(silent.port(), ""), limits));
    double took = qt::seconds_since(start);
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 2.0);
  }
}

}  // namespace
}  // namespace qorvane
