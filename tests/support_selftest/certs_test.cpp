/*
 * Checks the certificate helpers. Every usual leaf kind is verified against one shared root both
 * with verify_certificate and through a TLS handshake to a TestServer. Further tests cover DNS,
 * wildcard and IP name matching, validity windows relative to now, a foreign root, intermediate
 * chains, and PEM files used by httplib and curl.
 */
#include "support/test_certs.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/x509_vfy.h>

#include <ctime>

#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::testing {
namespace {

struct LeafCase {
  LeafKind kind;
  const char* label;
  long expected;  // verification result for "localhost" against the test root
};

// Dates, names and signer each give their own code; the self-signed leaf fails at depth zero
// because its only issuer is itself and that certificate is not in the store.
const LeafCase kLeafCases[] = {
    {LeafKind::valid, "valid", X509_V_OK},
    {LeafKind::expiring_in_20_days, "expiring", X509_V_OK},
    {LeafKind::expired, "expired", X509_V_ERR_CERT_HAS_EXPIRED},
    {LeafKind::not_yet_valid, "not_yet_valid", X509_V_ERR_CERT_NOT_YET_VALID},
    {LeafKind::wrong_name, "wrong_name", X509_V_ERR_HOSTNAME_MISMATCH},
    {LeafKind::self_signed, "self_signed", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
};

class CertificateTest : public ::testing::Test {
 protected:
  // The root is made once and shared by every test in the suite; TearDownTestSuite deletes it.
  static void SetUpTestSuite() { ca_ = new TestCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  static TestCa* ca_;
};
TestCa* CertificateTest::ca_ = nullptr;

TEST_F(CertificateTest, EachLeafVerifiesOrFailsForItsReasonOfflineAndOverTls) {
  for (const LeafCase& c : kLeafCases) {
    SCOPED_TRACE(c.label);
    TestCertificate leaf = ca_->leaf(c.kind);
    // Verification runs a second time only to print the error text when the expectation fails.
    EXPECT_EQ(verify_certificate(leaf, *ca_, "localhost"), c.expected)
        << X509_verify_cert_error_string(verify_certificate(leaf, *ca_, "localhost"));

    TestServer server(leaf);
    server.start();
    TlsCheck check = tls_check(server.port(), "localhost", *ca_);
    // tls_check turns verification off, so even a bad leaf must complete the handshake; its
    // verdict is compared separately below.
    ASSERT_TRUE(check.handshake) << check.error;
    EXPECT_EQ(check.verify_result, c.expected) << X509_verify_cert_error_string(check.verify_result);
    EXPECT_NE(check.peer_subject.find("CN="), std::string::npos);
  }
}

TEST_F(CertificateTest, ValidLeafNamesLocalhostAndLoopbackIp) {
  TestCertificate leaf = ca_->leaf(LeafKind::valid);
  EXPECT_EQ(verify_certificate(leaf, *ca_, "127.0.0.1"), X509_V_OK);
  EXPECT_EQ(verify_certificate(leaf, *ca_, "127.0.0.2"), X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_EQ(verify_certificate(leaf, *ca_, "example.invalid"), X509_V_ERR_HOSTNAME_MISMATCH);

  CertOptions params;
  // The names become "DNS:node.test,DNS:*.wild.test,IP:::1"; localhost is no longer listed, and
  // the wildcard covers a.wild.test.
  params.dns_names = {"node.test", "*.wild.test"};
  params.ip_addresses = {"::1"};
  TestCertificate custom = ca_->issue(params);
  EXPECT_EQ(verify_certificate(custom, *ca_, "node.test"), X509_V_OK);
  EXPECT_EQ(verify_certificate(custom, *ca_, "a.wild.test"), X509_V_OK);
  EXPECT_EQ(verify_certificate(custom, *ca_, "::1"), X509_V_OK);
  EXPECT_EQ(verify_certificate(custom, *ca_, "localhost"), X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST_F(CertificateTest, ValidityWindowsAreRelativeToNow) {
  // A margin of 60 seconds allows for the time between taking now and making each certificate; for
  // example, expiring ends near now + 1728000.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t day = 86400;
  TestCertificate expiring = ca_->leaf(LeafKind::expiring_in_20_days);
  EXPECT_NEAR(static_cast<double>(expiring.not_after_epoch()), static_cast<double>(now + 20 * day), 60);
  TestCertificate expired = ca_->leaf(LeafKind::expired);
  EXPECT_NEAR(static_cast<double>(expired.not_after_epoch()), static_cast<double>(now - 2 * day), 60);
  TestCertificate early = ca_->leaf(LeafKind::not_yet_valid);
  EXPECT_NEAR(static_cast<double>(early.not_before_epoch()), static_cast<double>(now + 2 * day), 60);
}

TEST_F(CertificateTest, OtherAuthorityIsUntrusted) {
  TestCa other("Other Test CA");
  TestCertificate foreign = other.leaf(LeafKind::valid);
  // The store holds only ca_, so the foreign leaf's issuer cannot be found, while the same leaf
  // passes against its own root.
  EXPECT_EQ(verify_certificate(foreign, *ca_, "localhost"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify_certificate(foreign, other, "localhost"), X509_V_OK);
}

TEST_F(CertificateTest, ServerSendsIntermediateChain) {
  TestCa intermediate = ca_->intermediate("Qorvane Test Intermediate");
  TestCertificate leaf = intermediate.leaf(LeafKind::valid);
  // The intermediate was issued by a root, so the chain holds just the intermediate itself.
  ASSERT_EQ(leaf.chain().size(), 1u);

  EXPECT_EQ(verify_certificate(leaf, *ca_, "localhost"), X509_V_OK);
  // This works with only the intermediate as anchor because store_with sets the partial-chain
  // flag.
  EXPECT_EQ(verify_certificate(leaf, intermediate, "localhost"), X509_V_OK);

  TestServer server(leaf);
  server.start();
  TlsCheck check = tls_check(server.port(), "localhost", *ca_);
  ASSERT_TRUE(check.handshake) << check.error;
  EXPECT_EQ(check.verify_result, X509_V_OK) << X509_verify_cert_error_string(check.verify_result);
}

TEST_F(CertificateTest, PemFilesWorkWithHttplibAndCurl) {
  TempDir dir;
  std::string ca_path = ca_->write_pem(dir.path());
  TestCertificate leaf = ca_->leaf(LeafKind::valid);
  std::string crt_path = leaf.write_pem_files(dir.path(), "server");
  // A leaf issued by a root has no chain, so the .crt content is the leaf alone.
  EXPECT_EQ(read_file(crt_path), leaf.chain_pem());
  EXPECT_NE(dir.read("server.key").value_or("").find("BEGIN PRIVATE KEY"), std::string::npos);

  TestServer server(leaf);
  server.on("/hello", ScriptedAnswer::text("secure hello"));
  server.start();

  httplib::SSLClient client("localhost", server.port());
  client.set_ca_cert_path(ca_path.c_str());
  client.enable_server_certificate_verification(true);
  auto reply = client.Get("/hello");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->body, "secure hello");

  // --noproxy "*" keeps any proxy from the environment out of the loopback request.
  ProgramResult good = run_program("curl", {"-sS", "--noproxy", "*", "--cacert", ca_path, server.url_for_host("localhost", "/hello")});
  EXPECT_TRUE(good.ok()) << good.describe();
  EXPECT_EQ(good.out, "secure hello");

  // This leaf names only wrong.invalid, so curl asking for localhost must reject it.
  TestServer wrong(ca_->leaf(LeafKind::wrong_name));
  wrong.start();
  ProgramResult bad = run_program("curl", {"-sS", "--noproxy", "*", "--cacert", ca_path, wrong.url_for_host("localhost", "/")});
  EXPECT_EQ(bad.exit_code, 60) << bad.describe();  // curl: peer certificate cannot be authenticated
}

}  // namespace
}  // namespace qorvane::testing
