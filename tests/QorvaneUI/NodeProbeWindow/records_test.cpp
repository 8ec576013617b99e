/*
 * Checks the record types behind the node probe windows: how indicators map to raw strings and
 * titles, how whole numbers are taken from JSON, how a certificate record becomes an indicator, a
 * text and a tool tip, how a measurement shows its speed, delay and state, and how clock times
 * follow the zone. Cases are tables traced in both languages, switching the interface language
 * inside a case. TimeZoneScope pins the zone, so the shown times stay the same on any machine.
 */
#include "QorvaneUI/NodeProbeWindow/NodeProbeRecords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "probe_test_util.h"

namespace qorvane::ui {
namespace {

using testing::json;
using testing::Lang;
using testing::UseLanguage;
using testing::TimeZoneScope;

// Each indicator must round-trip between enum and raw string and carry one title per language.
TEST(NodeIndicatorTest, RawValuesTitlesAndExactLookup) {
  struct Case {
    NodeIndicator indicator;
    const char* raw;
    const char* en;
    const char* zh;
  };
  const Case cases[] = {
      {NodeIndicator::unknown, "unknown", "Not tested", "未检测"},
      {NodeIndicator::testing, "testing", "Testing", "检测中"},
      {NodeIndicator::good, "good", "Available", "可用"},
      {NodeIndicator::slow, "slow", "Slow", "较慢"},
      {NodeIndicator::failed, "failed", "Failed", "检测失败"},
      {NodeIndicator::paused, "paused", "Paused", "服务暂停"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(rawValue(c.indicator), c.raw);
    EXPECT_EQ(nodeIndicatorFromRaw(c.raw), c.indicator);
    UseLanguage en(Lang::en);
    EXPECT_EQ(title(c.indicator), c.en);
    // set switches the language inside the scope opened just above, so the Chinese checks need no
    // second scope.
    UseLanguage::set(Lang::zh);
    EXPECT_EQ(title(c.indicator), c.zh);
  }
  // The lookup is exact: another case, a trailing space or an empty string all give nullopt.
  EXPECT_EQ(nodeIndicatorFromRaw("Good"), std::nullopt);
  EXPECT_EQ(nodeIndicatorFromRaw("good "), std::nullopt);
  EXPECT_EQ(nodeIndicatorFromRaw(""), std::nullopt);
}

// A JSON number is accepted only if its value is whole and fits int64: "-3e2" becomes -300 and
// "12.0" becomes 12, while "12.5", 2^63 and ±9.3e18 are rejected, as are strings, null and
// booleans, however whole their text looks.
TEST(IntegralNumberTest, IntegersAndWholeFloatsWithin64Bits) {
  struct Case {
    const char* json;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"12", 12},
      {"-40", -40},
      {"12.0", 12},
      {"-3e2", -300},
      {"12.5", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // unsigned, past the signed range
      {"-9223372036854775808", INT64_MIN},
      {"9.3e18", std::nullopt},  // a whole float past the range
      {"-9.3e18", std::nullopt},
      {"\"12\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // json() records a failure for text that does not parse and then gives an empty JsonValue, so
    // a bad case fails loudly here rather than later.
    JsonValue value = json(c.json);
    EXPECT_EQ(integralNumber(&value), c.expected);
  }
  // A null pointer gives nullopt.
  EXPECT_EQ(integralNumber(nullptr), std::nullopt);
}

// One certificate record through every display operation, in both languages.
TEST(NodeCertificateTest, RecordToTextIndicatorAndTooltip) {
  // UTC makes the tool tip's expiry fixed: 1718000000.5 shows as 2024-06-10 06:13:20, so the
  // fraction is dropped.
  TimeZoneScope zone("UTC");
  struct Case {
    const char* record;
    NodeIndicator indicator;
    const char* en;
    const char* zh;
    const char* tooltipEn;
    const char* tooltipZh;
  };
  // From the cases: valid maps to good, expiring to slow, and expired, not_yet_valid and untrusted
  // to failed. Every other state, including "Valid" in another case, maps to unknown. A missing or
  // non-whole days_left shows as 0 days, while 40.0 counts as 40. The not_applicable text says
  // REALITY only when the reason names it in capitals. The tool tip joins the expiry line and the
  // reason with a newline, and leaves out either one when it is absent or empty; an expiry past
  // the calendar, such as 1e300, is dropped.
  const Case cases[] = {
      {.record = R"({"state":"valid"})",
       .indicator = NodeIndicator::good,
       .en = "0 days left",
       .zh = "剩余 0 天",
       .tooltipEn = "",
       .tooltipZh = ""},
      {.record = R"({"state":"valid","days_left":40,"not_after":1718000000.5,"reason":""})",
       .indicator = NodeIndicator::good,
       .en = "40 days left",
       .zh = "剩余 40 天",
       .tooltipEn = "Expires: 2024-06-10 06:13:20",
       .tooltipZh = "到期时间：2024-06-10 06:13:20"},
      {.record = R"({"state":"expiring","days_left":12})",
       .indicator = NodeIndicator::slow,
       .en = "Expiring · 12 days",
       .zh = "即将到期 · 12 天",
       .tooltipEn = "",
       .tooltipZh = ""},
      {.record = R"({"state":"expired","days_left":-3,"not_after":0,"reason":"gone"})",
       .indicator = NodeIndicator::failed,
       .en = "Expired",
       .zh = "已过期",
       .tooltipEn = "Expires: 1970-01-01 00:00:00\ngone",
       .tooltipZh = "到期时间：1970-01-01 00:00:00\ngone"},
      {.record = R"({"state":"not_yet_valid","days_left":400})",
       .indicator = NodeIndicator::failed,
       .en = "Not yet valid",
       .zh = "尚未生效",
       .tooltipEn = "",
       .tooltipZh = ""},
      {.record = R"({"state":"untrusted","days_left":40.0,"reason":"bad chain"})",
       .indicator = NodeIndicator::failed,
       .en = "Untrusted · 40 days",
       .zh = "校验未通过 · 40 天",
       .tooltipEn = "bad chain",
       .tooltipZh = "bad chain"},
      {.record =
           R"({"state":"not_applicable","reason":"REALITY does not use regular CA certificates"})",
       .indicator = NodeIndicator::unknown,
       .en = "REALITY · N/A",
       .zh = "REALITY · 不适用",
       .tooltipEn = "REALITY does not use regular CA certificates",
       .tooltipZh = "REALITY does not use regular CA certificates"},
      {.record = R"({"state":"not_applicable","reason":"reality in lower case"})",
       .indicator = NodeIndicator::unknown,
       .en = "No TLS · N/A",
       .zh = "无 TLS · 不适用",
       .tooltipEn = "reality in lower case",
       .tooltipZh = "reality in lower case"},
      {.record = R"({"state":"unsupported"})",
       .indicator = NodeIndicator::unknown,
       .en = "QUIC · Unsupported",
       .zh = "QUIC · 暂不支持",
       .tooltipEn = "",
       .tooltipZh = ""},
      {.record = R"({"state":"Valid","days_left":9})",
       .indicator = NodeIndicator::unknown,
       .en = "Unknown",
       .zh = "无法确认",
       .tooltipEn = "",
       .tooltipZh = ""},
      {.record = R"({"state":"revoked"})",
       .indicator = NodeIndicator::unknown,
       .en = "Unknown",
       .zh = "无法确认",
       .tooltipEn = "",
       .tooltipZh = ""},
      // Keys of another type count as absent.
      {.record = R"({"state":7,"days_left":"9","not_after":null,"reason":false})",
       .indicator = NodeIndicator::unknown,
       .en = "Unknown",
       .zh = "无法确认",
       .tooltipEn = "",
       .tooltipZh = ""},
      {.record = R"({"state":"valid","days_left":2.5})",
       .indicator = NodeIndicator::good,
       .en = "0 days left",
       .zh = "剩余 0 天",
       .tooltipEn = "",
       .tooltipZh = ""},
      // The last second of year 9999 is kept and shown; a time no calendar holds is left out.
      {.record = R"({"state":"valid","days_left":2900000,"not_after":253402300799})",
       .indicator = NodeIndicator::good,
       .en = "2900000 days left",
       .zh = "剩余 2900000 天",
       .tooltipEn = "Expires: 9999-12-31 23:59:59",
       .tooltipZh = "到期时间：9999-12-31 23:59:59"},
      {.record = R"({"state":"valid","not_after":1e300,"reason":"far"})",
       .indicator = NodeIndicator::good,
       .en = "0 days left",
       .zh = "剩余 0 天",
       .tooltipEn = "far",
       .tooltipZh = "far"},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // Each record is parsed once; text and tooltip are then asked in both languages of the same
    // object, so they are computed when called.
    NodeCertificate certificate = NodeCertificate::fromJson(json(c.record));
    EXPECT_EQ(certificate.indicator(), c.indicator);
    UseLanguage language(Lang::en);
    EXPECT_EQ(certificate.text(), c.en);
    EXPECT_EQ(certificate.tooltip(), c.tooltipEn);
    UseLanguage::set(Lang::zh);
    EXPECT_EQ(certificate.text(), c.zh);
    EXPECT_EQ(certificate.tooltip(), c.tooltipZh);
  }
}

// A record without a reason keeps an empty reason; only a fresh row gets the "not checked"
// wording, stored in the language active when it was made.
TEST(NodeCertificateTest, OnlyAFreshRowSaysNotCheckedInTheLanguageOfItsMoment) {
  NodeCertificate fromRecord = NodeCertificate::fromJson(json(R"({"state":"valid"})"));
  EXPECT_EQ(fromRecord.reason, "");
  UseLanguage language(Lang::en);
  NodeMeasurement row = NodeMeasurement::fresh("a", "A");
  EXPECT_EQ(row.certificate.state, "unknown");
  EXPECT_EQ(row.certificate.reason, "Certificate not checked yet");
  EXPECT_EQ(row.certificate.tooltip(), "Certificate not checked yet");
  EXPECT_EQ(row.indicator, NodeIndicator::unknown);
  // A fresh row carries no delay, speed or check and download times.
  EXPECT_FALSE(row.delay || row.megabytesPerSecond || row.checkedAt || row.downloadedAt);
  // Stored texts keep their language; computed ones follow the setting.
  UseLanguage::set(Lang::zh);
  EXPECT_EQ(row.certificate.reason, "Certificate not checked yet");
  // text() is worked out on each call, so the unknown state now reads in Chinese even though the
  // stored reason stays English.
  EXPECT_EQ(row.certificate.text(), "无法确认");
  // A row made after the switch stores the Chinese reason.
  EXPECT_EQ(NodeMeasurement::fresh("b", "B").certificate.reason, "尚未检测证书");
}

// speedText picks its text by priority: measuring while downloading, then Incomplete on an error,
// then Not measured when no speed exists, else the speed in fixed notation with two decimals, e.g.
// 0.456 becomes "0.46 MB/s".
TEST(NodeMeasurementTest, SpeedDelayAndShownState) {
  struct Case {
    const char* name;
    bool downloading;
    bool error;
    std::optional<double> speed;
    const char* en;
    const char* zh;
  };
  const Case cases[] = {
      {.name = "downloading hides an error and an old speed",
       .downloading = true,
       .error = true,
       .speed = 5.0,
       .en = "Measuring…",
       .zh = "测速中…"},
      {.name = "an error hides an old speed",
       .downloading = false,
       .error = true,
       .speed = 5.0,
       .en = "Incomplete",
       .zh = "未完成"},
      {.name = "never measured",
       .downloading = false,
       .error = false,
       .speed = std::nullopt,
       .en = "Not measured",
       .zh = "未测速"},
      {.name = "two decimals",
       .downloading = false,
       .error = false,
       .speed = 3.1,
       .en = "3.10 MB/s",
       .zh = "3.10 MB/s"},
      {.name = "rounded",
       .downloading = false,
       .error = false,
       .speed = 0.456,
       .en = "0.46 MB/s",
       .zh = "0.46 MB/s"},
      {.name = "large",
       .downloading = false,
       .error = false,
       .speed = 1234567.891,
       .en = "1234567.89 MB/s",
       .zh = "1234567.89 MB/s"},
      {.name = "huge",
       .downloading = false,
       .error = false,
       .speed = 1e300,
       .en = nullptr,
       .zh = nullptr},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeMeasurement row = NodeMeasurement::fresh("n", "n");
    // Set to failed so the check below shows that only downloading overrides the stored indicator,
    // with testing.
    row.indicator = NodeIndicator::failed;
    row.downloading = c.downloading;
    row.downloadError = c.error;
    row.megabytesPerSecond = c.speed;
    EXPECT_EQ(row.displayIndicator(),
              c.downloading ? NodeIndicator::testing : NodeIndicator::failed);
    UseLanguage language(Lang::en);
    std::string en = row.speedText();
    if (c.en) {
      EXPECT_EQ(en, c.en);
    } else {
      // The exact digits of a double near 1e300 are not compared; the start, the two-decimal end
      // and the missing exponent show fixed notation was used.
      EXPECT_EQ(en.substr(0, 4), "1000");
      EXPECT_EQ(en.substr(en.size() - 8), ".00 MB/s");
      EXPECT_EQ(en.find('e'), std::string::npos);
    }
    UseLanguage::set(Lang::zh);
    if (c.zh) {
      EXPECT_EQ(row.speedText(), c.zh);
    }
  }

  NodeMeasurement row = NodeMeasurement::fresh("n", "n");
  // With no delay the text is an em dash; 85 shows as "85 ms".
  EXPECT_EQ(row.delayText(), "—");
  row.delay = 85;
  EXPECT_EQ(row.delayText(), "85 ms");
}

TEST(ClockTextTest, TwentyFourHourTimeInTheUsersZone) {
  TimeZoneScope zone("Asia/Shanghai");
  // 09:05:05 in Shanghai is 01:05:05 UTC.
  auto time = testing::utcTime(2024, 6, 1, 1, 5, 5) + std::chrono::milliseconds(900);
  // 01:05:05.900 UTC shows as 09:05:05 in Shanghai: 24-hour local time, with the 900 ms dropped
  // rather than rounded up.
  EXPECT_EQ(clockText(time), "09:05:05");
  // The inner scope overrides the outer zone while both are alive.
  TimeZoneScope utcZone("UTC");
  EXPECT_EQ(clockText(time), "01:05:05");
}

}  // namespace
}  // namespace qorvane::ui
