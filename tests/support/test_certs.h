// A certificate authority made at test time (in memory, EC P-256 keys) and leaf certificates with
// chosen names and validity windows.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qorvane::testing {

using Days = std::chrono::duration<long, std::ratio<86400>>;

// What to put into a certificate; times are offsets from the moment it is made.
struct CertOptions {
  std::vector<std::string> dns_names{"localhost"};       // subjectAltName DNS entries
  std::vector<std::string> ip_addresses{"127.0.0.1"};    // subjectAltName IP entries (IPv4 or IPv6)
  std::string common_name;                               // empty: the first DNS name, else the first IP
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = Days(365);
};

// The usual leaves. All name localhost and 127.0.0.1 except wrong_name.
enum class LeafKind {
  valid,                 // -1 h .. +365 d, issued by the CA
  expiring_in_20_days,   // -10 d .. exactly +20 d
  expired,               // -30 d .. -2 d
  not_yet_valid,         // +2 d .. +365 d
  wrong_name,            // valid dates, names only "wrong.invalid"
  self_signed,           // valid dates, signed by its own key (not by the CA)
};

// A certificate with its private key and the intermediates a server sends with it (root excluded).
class TestCertificate {
 public:
  // The certificate (owned by this object).
  X509* cert() const { return cert_.get(); }
  // Its private key (owned by this object).
  EVP_PKEY* key() const { return key_.get(); }
  // Intermediate certificates, nearest issuer first (empty when issued by a root or self-signed).
  const std::vector<std::shared_ptr<X509>>& chain() const { return chain_; }

  // The certificate in PEM.
  std::string cert_pem() const;
  // The private key in PEM (PKCS#8, unencrypted).
  std::string key_pem() const;
  // The certificate followed by its intermediates, in PEM.
  std::string chain_pem() const;
  // notAfter as seconds since the epoch.
  int64_t not_after_epoch() const;
  // notBefore as seconds since the epoch.
  int64_t not_before_epoch() const;
  // Writes "<stem>.crt" (chain_pem) and "<stem>.key" into `dir`; returns the .crt path.
  std::string write_pem_files(const std::string& dir, const std::string& stem) const;

 private:
  friend class TestCa;
  friend TestCertificate make_self_signed(const CertOptions& params);
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
  std::vector<std::shared_ptr<X509>> chain_;
};

// A signing authority: a self-signed root, or an intermediate made by another TestCa.
class TestCa {
 public:
  // A new root CA named `name`, valid from one day ago for ten years.
  explicit TestCa(const std::string& name = "Qorvane Test Root CA");

  // A leaf signed by this CA with the given names and dates.
  TestCertificate issue(const CertOptions& params) const;
  // One of the usual leaves (self_signed ignores this CA).
  TestCertificate leaf(LeafKind kind) const;
  // An intermediate CA signed by this one; its leaves carry it (and this CA's intermediates) as chain.
  TestCa intermediate(const std::string& name) const;

  // The CA certificate (the root for a root CA).
  X509* cert() const { return self_.cert(); }
  // The CA certificate in PEM; a root's is what clients trust.
  std::string cert_pem() const { return self_.cert_pem(); }
  // Writes cert_pem() to dir/file_name and returns the path.
  std::string write_pem(const std::string& dir, const std::string& file_name = "ca.pem") const;

 private:
  struct Blank {};
  explicit TestCa(Blank) {}
  TestCertificate self_;
};

// A self-signed leaf (not a CA) with the given names and dates.
TestCertificate make_self_signed(const CertOptions& params);

// Verifies `leaf` and its chain against `root` for `host` (DNS name or IP literal; empty: no name
// check) at the current time; returns X509_V_OK or the X509_V_ERR_* code.
long verify_certificate(const TestCertificate& leaf, const TestCa& root, const std::string& host);

// Result of a TLS handshake made with OpenSSL against a local server.
struct TlsCheck {
  bool handshake = false;     // the handshake completed with verification turned off
  long verify_result = -1;    // X509_V_OK or the X509_V_ERR_* code against the trusted root
  std::string error;          // what failed when handshake is false
  std::string peer_subject;   // the presented leaf's subject, one line
};
// Connects to 127.0.0.1:port, sends SNI `host`, and checks the presented chain against `root` for `host`.
TlsCheck tls_check(uint16_t port, const std::string& host, const TestCa& root);

}  // namespace qorvane::testing
