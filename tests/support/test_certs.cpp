/*
 * Makes certificates with OpenSSL at test time and checks them, both offline and over a real TLS
 * handshake. build() makes every certificate: it picks a random serial, sets validity as offsets
 * from now, fills the subject, adds extensions for a CA or a leaf, and signs with SHA-256. The
 * signing key is the issuer's, or the certificate's own key when there is no issuer. TestCa keeps
 * its own certificate in self_, so issue() and intermediate() sign with it and copy its chain
 * whenever it is not self-issued. verify_certificate and tls_check trust the CA through store_with
 * and check the host the same way through set_expected_host.
 */
#include "support/test_certs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>

#include "support/temp_dir.h"

namespace qorvane::testing {

namespace {

// Reads only the oldest queued OpenSSL error, then clears the queue so a later failure does not
// report a stale entry; with an empty queue the text stays "unknown error".
std::string openssl_error(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

// Every generation, extension or signing failure in this file ends here as std::runtime_error
// carrying the OpenSSL reason.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(openssl_error(what)); }

// The deleters call the matching OpenSSL free functions, so a certificate shared by a CA, its
// intermediates and its leaves' chains is freed only when its last holder goes.
std::shared_ptr<X509> own(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

std::shared_ptr<EVP_PKEY> new_key() {
  // Each certificate gets a fresh EC key on the P-256 curve; no key is ever reused between
  // certificates.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("EC key generation");
  return own(key);
}

bool is_ip_literal(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting both issuer and subject lets "hash" and "keyid:always" be computed from their keys, so
  // the subject's public key must already be set before any extension is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("certificate extension " + value);
  // X509_add_ext stores a copy, which is why the local extension is freed straight after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds and signs a certificate. `issuer` null means self-signed with `subject_key`.
std::shared_ptr<X509> build(const std::string& common_name, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
                            std::chrono::seconds not_before, std::chrono::seconds not_after, bool ca,
                            const std::string& alt_names) {
  auto cert = own(X509_new());
  X509* x = cert.get();
  // Version numbers are zero-based, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) fail("serial number");
  // ASN.1 integers are signed, so clearing the top bit keeps the 64-bit serial positive; for
  // example a first byte of 0xC3 becomes 0x43.
  serial_bytes[0] &= 0x7f;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);
  // Offsets are seconds from the current time; -Days(1) is -86400, so a negative value puts the
  // date in the past.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(not_after.count()));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Qorvane Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Chain building matches the issuer name to the signer's subject, so a self-signed certificate
  // names itself here.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, subject_key);

  X509* signer_cert = issuer ? issuer : x;
  // A CA gets CA:TRUE and may sign certificates and CRLs but carries no subjectAltName. A leaf
  // gets CA:FALSE and serverAuth, plus names when any are given.
  if (ca) {
    add_extension(x, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, signer_cert, NID_key_usage, "critical,digitalSignature");
    add_extension(x, signer_cert, NID_ext_key_usage, "serverAuth");
    if (!alt_names.empty()) add_extension(x, signer_cert, NID_subject_alt_name, alt_names);
  }
  // Every certificate gets a subject key identifier, which the authority key identifier of a
  // certificate it signs points to; "always" would make extension building fail if the issuer had
  // none.
  add_extension(x, signer_cert, NID_subject_key_identifier, "hash");
  if (issuer) add_extension(x, signer_cert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(x, issuer ? issuer_key : subject_key, EVP_sha256()) == 0) fail("signing " + common_name);
  return cert;
}

std::string alt_names_of(const CertOptions& params) {
  std::string out;
  for (const auto& dns : params.dns_names) out += (out.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : params.ip_addresses) out += (out.empty() ? "" : ",") + std::string("IP:") + ip;
  return out;
}

// Falls back in order: explicit name, first DNS name, first IP, then a fixed label; for example,
// the defaults give "localhost".
std::string common_name_of(const CertOptions& params) {
  if (!params.common_name.empty()) return params.common_name;
  if (!params.dns_names.empty()) return params.dns_names.front();
  if (!params.ip_addresses.empty()) return params.ip_addresses.front();
  return "Qorvane test leaf";
}

// The string copies the memory BIO's bytes before the BIO is freed.
std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

int64_t epoch_of(const ASN1_TIME* time) {
  struct tm tm {};
  // A time that cannot be parsed gives 0 rather than throwing; timegm reads the broken-down time
  // as UTC.
  if (ASN1_TIME_to_tm(time, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

CertOptions options_for(LeafKind kind) {
  CertOptions params;
  switch (kind) {
    case LeafKind::valid:
    case LeafKind::self_signed:
      break;
    case LeafKind::expiring_in_20_days:
      params.not_before = -Days(10);
      params.not_after = Days(20);
      break;
    case LeafKind::expired:
      params.not_before = -Days(30);
      params.not_after = -Days(2);
      break;
    case LeafKind::not_yet_valid:
      params.not_before = Days(2);
      params.not_after = Days(365);
      break;
    case LeafKind::wrong_name:
      params.dns_names = {"wrong.invalid"};
      params.ip_addresses = {};
      break;
  }
  return params;
}

// The caller owns the returned store: verify_certificate frees it, and tls_check hands it to the
// SSL_CTX.
X509_STORE* store_with(const TestCa& root) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.cert());
  // An intermediate may be the trust anchor too.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

void set_expected_host(X509_VERIFY_PARAM* param, const std::string& host) {
  // An empty host means no name check. An IP literal is matched against the IP entries, and any
  // other host against the DNS entries, wildcards included.
  if (host.empty()) return;
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
}

}  // namespace

std::string TestCertificate::cert_pem() const { return to_pem(cert_.get()); }

std::string TestCertificate::key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted in PKCS#8 form ("BEGIN PRIVATE KEY").
  PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

std::string TestCertificate::chain_pem() const {
  std::string out = cert_pem();
  // Order is leaf first, then intermediates nearest issuer first, the order a server sends.
  for (const auto& c : chain_) out += to_pem(c.get());
  return out;
}

int64_t TestCertificate::not_after_epoch() const { return epoch_of(X509_get0_notAfter(cert_.get())); }
int64_t TestCertificate::not_before_epoch() const { return epoch_of(X509_get0_notBefore(cert_.get())); }

std::string TestCertificate::write_pem_files(const std::string& dir, const std::string& stem) const {
  std::string base = dir + "/" + stem;
  // The key file gets mode 0600; write_file throws, so a failed key write stops before the .crt is
  // written.
  write_file(base + ".key", key_pem(), 0600);
  return write_file(base + ".crt", chain_pem());
}

TestCa::TestCa(const std::string& name) {
  self_.key_ = new_key();
  // A root is self-signed, valid from one day ago for 3650 days, and has no subjectAltName.
  self_.cert_ = build(name, self_.key_.get(), nullptr, nullptr, -Days(1), Days(3650), true, "");
}

TestCertificate TestCa::issue(const CertOptions& params) const {
  TestCertificate leaf;
  leaf.key_ = new_key();
  leaf.cert_ = build(common_name_of(params), leaf.key_.get(), self_.cert(), self_.key(), params.not_before, params.not_after,
                     false, alt_names_of(params));
  // A root is not sent; an intermediate is, followed by its own issuers.
  if (X509_check_issued(self_.cert(), self_.cert()) != X509_V_OK) {
    // X509_check_issued with the same certificate twice asks whether this CA is self-issued. Only
    // a non-root adds itself and then its own chain; for root, A, B, a leaf of B gets [B, A].
    leaf.chain_.push_back(self_.cert_);
    leaf.chain_.insert(leaf.chain_.end(), self_.chain_.begin(), self_.chain_.end());
  }
  return leaf;
}

TestCertificate TestCa::leaf(LeafKind kind) const {
  CertOptions params = options_for(kind);
  if (kind == LeafKind::self_signed) return make_self_signed(params);
  return issue(params);
}

TestCa TestCa::intermediate(const std::string& name) const {
  // Blank skips the root-making constructor, so no key or certificate is generated twice.
  TestCa sub{Blank{}};
  sub.self_.key_ = new_key();
  // An intermediate is valid from one day ago for 1825 days and is signed by this CA's key.
  sub.self_.cert_ = build(name, sub.self_.key_.get(), self_.cert(), self_.key(), -Days(1), Days(1825), true, "");
  if (X509_check_issued(self_.cert(), self_.cert()) != X509_V_OK) {
    sub.self_.chain_.push_back(self_.cert_);
    sub.self_.chain_.insert(sub.self_.chain_.end(), self_.chain_.begin(), self_.chain_.end());
  }
  return sub;
}

std::string TestCa::write_pem(const std::string& dir, const std::string& file_name) const {
  return write_file(dir + "/" + file_name, cert_pem());
}

TestCertificate make_self_signed(const CertOptions& params) {
  TestCertificate leaf;
  leaf.key_ = new_key();
  // ca is false, so this is a CA:FALSE leaf signed by its own key with no chain; verification then
  // reports a self-signed certificate at depth zero.
  leaf.cert_ = build(common_name_of(params), leaf.key_.get(), nullptr, nullptr, params.not_before, params.not_after, false,
                     alt_names_of(params));
  return leaf;
}

long verify_certificate(const TestCertificate& leaf, const TestCa& root, const std::string& host) {
  X509_STORE* store = store_with(root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack holds borrowed pointers: sk_X509_free below frees only the stack, and the
  // certificates stay owned by leaf.
  for (const auto& c : leaf.chain()) sk_X509_push(untrusted, c.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  long result = -1;
  if (X509_STORE_CTX_init(ctx, store, leaf.cert(), untrusted) == 1) {
    set_expected_host(X509_STORE_CTX_get0_param(ctx), host);
    X509_verify_cert(ctx);
    // The return of X509_verify_cert is not needed, because the context's error code is X509_V_OK
    // on success; -1 is kept only when the context cannot be set up.
    result = X509_STORE_CTX_get_error(ctx);
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return result;
}

TlsCheck tls_check(uint16_t port, const std::string& host, const TestCa& root) {
  TlsCheck check;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    check.error = "socket failed";
    return check;
  }
  // Five-second send and receive timeouts make a silent server fail the handshake instead of
  // hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    check.error = "connect failed";
    return check;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The SSL_CTX takes the store, so it is freed with ctx and not here.
  SSL_CTX_set_cert_store(ctx, store_with(root));
  // Handshake regardless of the verdict so the verdict itself can be read.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // SNI carries only host names, so IP literals are not sent, though they are still checked as IP
  // below.
  if (!host.empty() && !is_ip_literal(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  set_expected_host(SSL_get0_param(ssl), host);
  if (SSL_connect(ssl) == 1) {
    check.handshake = true;
    // With SSL_VERIFY_NONE the chain is still verified during the handshake, and this reads that
    // stored verdict.
    check.verify_result = SSL_get_verify_result(ssl);
    // The get1 form adds a reference, which X509_free releases.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char line[512];
      X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
      check.peer_subject = line;
      X509_free(peer);
    }
    SSL_shutdown(ssl);
  } else {
    // The handshake failed, so the error holds the OpenSSL reason and verify_result stays -1.
    check.error = openssl_error("TLS handshake");
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return check;
}

}  // namespace qorvane::testing
