// The rows of the node probes: a node's state (NodeIndicator), what the
// helper found out about its TLS certificate (NodeCertificate) and one row
// (NodeMeasurement), with every text shown for them. Plain values; every
// text is picked in the current language when it is asked for.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qorvane::ui {

using ProbeTime = std::chrono::system_clock::time_point;

enum class NodeIndicator { unknown, testing, good, slow, failed, paused };
inline constexpr std::array<NodeIndicator, 6> kAllNodeIndicators{
    NodeIndicator::unknown, NodeIndicator::testing, NodeIndicator::good,
    NodeIndicator::slow,    NodeIndicator::failed,  NodeIndicator::paused};

// "unknown", "testing", "good", "slow", "failed", "paused".
std::string_view rawValue(NodeIndicator indicator);
// The case whose raw value is exactly the text.
std::optional<NodeIndicator> nodeIndicatorFromRaw(std::string_view raw);
// "Not tested", "Testing", "Available", "Slow", "Failed", "Paused".
std::string title(NodeIndicator indicator);

// An integral number of the helper's JSON: an integer, or a float without a
// fraction, that fits a signed 64-bit value; none for anything else.
std::optional<int64_t> integralNumber(const JsonValue* value);

// "HH:mm:ss" of a point in time in the user's time zone.
std::string clockText(ProbeTime time);
// "yyyy-MM-dd HH:mm:ss" of seconds since 1970 in the user's time zone; none
// when the calendar cannot hold it.
std::optional<std::string> dateTimeText(double secondsSince1970);

struct NodeCertificate {
  // "valid", "expiring", "expired", "not_yet_valid", "untrusted",
  // "not_applicable", "unsupported" or "unknown"; any other word counts as
  // "unknown".
  std::string state = "unknown";
  std::optional<double> expires;  // end of validity, seconds since 1970
  std::optional<int64_t> days;    // whole days left, as the helper computed them
  std::string reason;             // the helper's explanation, possibly empty

  // From one record of the helper's "certificates"; keys of another type
  // count as absent.
  static NodeCertificate fromJson(const JsonValue& record);
  // A fresh row's certificate: "unknown" with "Certificate not checked yet",
  // in the language of this moment.
  static NodeCertificate notChecked();

  NodeIndicator indicator() const;
  std::string text() const;
  // The expiry line and the reason, each when there is one; may be empty.
  std::string tooltip() const;

  bool operator==(const NodeCertificate&) const = default;
};

struct NodeMeasurement {
  std::string name;   // as the helper lists it; rows are found by it
  std::string title;  // the helper's label for the name, else the name
  NodeIndicator indicator = NodeIndicator::unknown;
  std::optional<int64_t> delay;               // ms, only when the last result was 1 or more
  std::optional<double> megabytesPerSecond;   // the last positive download speed
  std::optional<ProbeTime> checkedAt;         // the last latency result
  std::optional<ProbeTime> downloadedAt;      // the last download result
  bool downloading = false;                   // a download test is queued or running
  bool downloadError = false;                 // the last download gave no positive speed
  NodeCertificate certificate;

  // A row never tested; the certificate is given so many rows made at one
  // moment share one resolved text.
  static NodeMeasurement fresh(std::string name, std::string title,
                               const NodeCertificate& certificate = NodeCertificate::notChecked());

  std::string delayText() const;
  std::string speedText() const;
  NodeIndicator displayIndicator() const;

  bool operator==(const NodeMeasurement&) const = default;
};

}  // namespace qorvane::ui
