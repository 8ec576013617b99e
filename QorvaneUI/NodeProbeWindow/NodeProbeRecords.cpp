/*
 * Maps NodeIndicator to its raw word and its titles through one table indexed by the enum. Also
 * reads the helper's integral numbers and certificate records, and turns times, delays, speeds and
 * certificate states into text. Every text method calls L when it is asked, so the language is the
 * one in effect at that moment. Local times go through a range check and localtime_r, so a value
 * the calendar cannot hold gives a dash or no value.
 */
#include "QorvaneUI/NodeProbeWindow/NodeProbeRecords.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "QorvaneUI/Shell/AppLanguage.h"

namespace qorvane::ui {

namespace {

struct IndicatorInfo {
  std::string_view raw;
  std::string_view zh;
  std::string_view en;
};

// The order must match the enum, because info indexes this table by the enum's value:
// NodeIndicator::slow is 3, which picks {"slow", …}.
constexpr IndicatorInfo kIndicators[] = {
    {"unknown", "未检测", "Not tested"}, {"testing", "检测中", "Testing"},
    {"good", "可用", "Available"},      {"slow", "较慢", "Slow"},
    {"failed", "检测失败", "Failed"},   {"paused", "服务暂停", "Paused"},
};

const IndicatorInfo& info(NodeIndicator indicator) {
  return kIndicators[static_cast<size_t>(indicator)];
}

// The broken-down local time of whole seconds; none outside the calendar.
std::optional<std::tm> localTime(double seconds) {
  // Far beyond any year the calendar of std::tm holds, yet exact in time_t.
  constexpr double kLimit = 1e15;
  // NaN, infinities and values beyond 1e15 s are rejected before the conversion to time_t.
  if (!std::isfinite(seconds) || std::fabs(seconds) > kLimit) return std::nullopt;
  // The floor rounds toward the earlier second, so -0.5 becomes -1 (the last second of 1969), not
  // 0.
  std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
  std::tm parts{};
  if (::localtime_r(&whole, &parts) == nullptr) return std::nullopt;
  return parts;
}

std::string decimal(int64_t n) {
  // 24 bytes hold the longest int64_t, "-9223372036854775808", which is 20 characters.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  return std::string(buffer, end);
}

}  // namespace

std::string_view rawValue(NodeIndicator indicator) {
  return info(indicator).raw;
}

std::optional<NodeIndicator> nodeIndicatorFromRaw(std::string_view raw) {
  // The match is exact and case-sensitive: "Good" gives no value.
  for (NodeIndicator indicator : kAllNodeIndicators)
    if (info(indicator).raw == raw) return indicator;
  return std::nullopt;
}

std::string title(NodeIndicator indicator) {
  return L(info(indicator).zh, info(indicator).en);
}

std::optional<int64_t> integralNumber(const JsonValue* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Integer kinds pass directly. A float passes only when it is whole and in range: 250.0 → 250,
  // 250.5 → no value, 9.3e18 → no value since it is at least 2^63.
  if (value->is_integer()) return value->to_int64();
  double d = value->as_float();
  // -2^63 is exact; 2^63 is the first value past the range.
  constexpr double kLow = -9223372036854775808.0;
  if (!std::isfinite(d) || d != std::trunc(d) || d < kLow || d >= -kLow) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::string clockText(ProbeTime time) {
  // Flooring keeps a time before 1970 on its own second instead of rounding up to the next one.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  auto parts = localTime(static_cast<double>(seconds));
  if (!parts) return "—";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", parts->tm_hour, parts->tm_min,
                parts->tm_sec);
  return buffer;
}

std::optional<std::string> dateTimeText(double secondsSince1970) {
  auto parts = localTime(secondsSince1970);
  if (!parts) return std::nullopt;
  char buffer[64];
  // The year is widened before adding 1900, so the sum cannot overflow int.
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(parts->tm_year) + 1900, parts->tm_mon + 1, parts->tm_mday,
                parts->tm_hour, parts->tm_min, parts->tm_sec);
  return buffer;
}

// A missing state becomes "unknown". A fractional "days_left" gives no days, and a non-string
// reason becomes empty.
NodeCertificate NodeCertificate::fromJson(const JsonValue& record) {
  NodeCertificate certificate;
  const std::string* state = record.get_string("state");
  certificate.state = state ? *state : "unknown";
  if (const JsonValue* notAfter = record.get("not_after"); notAfter && notAfter->is_number())
    certificate.expires = notAfter->to_double();
  certificate.days = integralNumber(record.get("days_left"));
  const std::string* reason = record.get_string("reason");
  certificate.reason = reason ? *reason : "";
  return certificate;
}

NodeCertificate NodeCertificate::notChecked() {
  NodeCertificate certificate;
  certificate.reason = L("尚未检测证书", "Certificate not checked yet");
  return certificate;
}

NodeIndicator NodeCertificate::indicator() const {
  if (state == "valid") return NodeIndicator::good;
  if (state == "expiring") return NodeIndicator::slow;
  if (state == "expired" || state == "not_yet_valid" || state == "untrusted")
    return NodeIndicator::failed;
  return NodeIndicator::unknown;
}

std::string NodeCertificate::text() const {
  // Days that are absent print as 0: a "valid" certificate with no days shows "0 days left".
  std::string n = decimal(days.value_or(0));
  if (state == "valid") return L("剩余 " + n + " 天", n + " days left");
  if (state == "expiring") return L("即将到期 · " + n + " 天", "Expiring · " + n + " days");
  if (state == "expired") return L("已过期", "Expired");
  if (state == "not_yet_valid") return L("尚未生效", "Not yet valid");
  if (state == "untrusted") return L("校验未通过 · " + n + " 天", "Untrusted · " + n + " days");
  if (state == "not_applicable") {
    // Within not_applicable, a reason that contains "REALITY" selects the REALITY text; any other
    // reason reads as no TLS.
    if (reason.find("REALITY") != std::string::npos) return L("REALITY · 不适用", "REALITY · N/A");
    return L("无 TLS · 不适用", "No TLS · N/A");
  }
  if (state == "unsupported") return L("QUIC · 暂不支持", "QUIC · Unsupported");
  return L("无法确认", "Unknown");
}

std::string NodeCertificate::tooltip() const {
  std::string text;
  // An expiry the calendar cannot hold adds no line, and the reason then stands alone.
  if (expires) {
    if (auto when = dateTimeText(*expires)) text = L("到期时间：", "Expires: ") + *when;
  }
  if (!reason.empty()) {
    if (!text.empty()) text += '\n';
    text += reason;
  }
  return text;
}

NodeMeasurement NodeMeasurement::fresh(std::string name, std::string title,
                                       const NodeCertificate& certificate) {
  NodeMeasurement row;
  row.name = std::move(name);
  row.title = std::move(title);
  row.certificate = certificate;
  return row;
}

std::string NodeMeasurement::delayText() const {
  if (!delay) return "—";
  return decimal(*delay) + " ms";
}

std::string NodeMeasurement::speedText() const {
  // A running test wins over an error, and an error wins over an older speed; a row with an error
  // shows "Incomplete" even when it has a speed from before.
  if (downloading) return L("测速中…", "Measuring…");
  if (downloadError) return L("未完成", "Incomplete");
  if (!megabytesPerSecond) return L("未测速", "Not measured");
  // Two decimals with a point whatever the C locale says; room for the
  // largest double.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *megabytesPerSecond,
                                    std::chars_format::fixed, 2);
  if (error != std::errc()) return L("未测速", "Not measured");
  return std::string(buffer, end) + " MB/s";
}

NodeIndicator NodeMeasurement::displayIndicator() const {
  // A queued or running download shows as testing without changing the stored latency indicator.
  return downloading ? NodeIndicator::testing : indicator;
}

}  // namespace qorvane::ui
