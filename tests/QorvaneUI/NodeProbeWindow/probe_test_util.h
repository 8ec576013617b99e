// Shared pieces of the node probe tests: the interface language helper, a
// fixed time zone, JSON from text, and fake helpers written into a folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <string>

#include "QorvaneUI/ui_language.h"
#include "base/json.h"

namespace qorvane::ui::testing {

using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;

// Times shown in this zone while it lives.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZoneScope() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A point in time given in UTC.
inline std::chrono::system_clock::time_point utcTime(int year, int month, int day, int hour,
                                                     int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

inline JsonValue json(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : JsonValue();
}

}  // namespace qorvane::ui::testing
