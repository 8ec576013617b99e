// The TLS certificate of a node's server: a handshake just far enough to
// receive the certificate, the system's trust verdict for the server name,
// and the validity dates turned into a CertificateRecord. With chain proxy on,
// the chain's row gets the more urgent of the entry's and the exit's records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/json.h"

namespace qorvane {

// A JSON object: {state, reason}, {state, reason, checked_at}, or the dated
// {state, not_before, not_after, days_left, trusted, checked_at[, reason]};
// the chain's record adds chain: true. Times are seconds since 1970 UTC.
using CertificateRecord = JsonValue;

// Certificates with at most this much time left are "expiring".
inline constexpr double kExpiringWithinSeconds = 30 * 86400.0;

// Time limits of one check; the defaults are the product's, tests shorten them.
struct CertificateCheckLimits {
  std::chrono::milliseconds connect{3000};    // TCP connect
  std::chrono::milliseconds handshake{3000};  // from connected until a certificate was seen
};

// Never fails: every outcome, a failed connection included, is a record.
// Trust is decided against the system's store (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply). Blocks; safe on several threads.
CertificateRecord check_node_certificate(const JsonValue& node,
                                         const CertificateCheckLimits& limits = {});

// The dated record, or {unknown, "Could not parse certificate dates"} when
// not_after is not later than not_before.
CertificateRecord certificate_record(bool trusted, double not_before, double not_after, double now);

// {state, reason}.
CertificateRecord certificate_status(const std::string& state, const std::string& reason);

// Lower is more urgent: expired 0, not_yet_valid 1, untrusted 2, anything
// else 3, expiring 4, valid 5, not_applicable 6; then not_after (+infinity
// when missing or not a number).
std::pair<int, double> certificate_urgency(const CertificateRecord& record);

// The most urgent record (the earlier one on a full tie), marked chain: true,
// its reason led by "The more urgent certificate of the entry and exit".
CertificateRecord chain_certificate_summary(const std::vector<CertificateRecord>& records);

// Seconds since 1970 UTC of the wall clock, with the fraction; 0 before 1970.
double wall_clock_seconds();

}  // namespace qorvane
