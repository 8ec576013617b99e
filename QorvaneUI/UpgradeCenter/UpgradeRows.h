// The rows of the upgrade center: components, a row's state, the progress of
// a running upgrade with its one-line text, and the 24-hour due test.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorvane::ui {

using SystemTime = std::chrono::system_clock::time_point;

// In row order.
enum class UpgradeComponent { application, geoip, geosite, mmdb };

inline constexpr std::array<UpgradeComponent, 4> kUpgradeComponents = {
    UpgradeComponent::application, UpgradeComponent::geoip, UpgradeComponent::geosite,
    UpgradeComponent::mmdb};

// "application", "geoip", "geosite", "mmdb": the name in the settings.
std::string_view rawValue(UpgradeComponent component);
// "Qorvane", "GeoIP", "GeoSite", "MMDB" in both languages.
std::string_view title(UpgradeComponent component);
// The rule-data file in the runtime folder; none for the application.
std::optional<std::string_view> fileName(UpgradeComponent component);

struct UpgradeProgress {
  int64_t received = 0;
  int64_t total = 0;  // 0 or less: unknown
  std::string phase;  // already in the user's language

  // 0 of 0, "Preparing download…".
  static UpgradeProgress preparing();
  // "Downloading… 35% · 20.0 MB / 57.0 MB" and its shorter forms.
  std::string text() const;
  // What to store for a new sample: phases without byte counts keep the
  // bar where it was, a new download starts from nothing.
  static UpgradeProgress merged(const std::optional<UpgradeProgress>& previous,
                                const UpgradeProgress& sample);

  bool operator==(const UpgradeProgress&) const = default;
};

// Either a bar with a fraction from 0 to 1, or none.
struct UpgradeProgressDisplay {
  std::optional<double> fraction;  // none: hidden

  static UpgradeProgressDisplay hidden() { return {}; }
  static UpgradeProgressDisplay determinate(double f) { return {f}; }
  bool operator==(const UpgradeProgressDisplay&) const = default;
};

struct UpgradeRowState {
  bool available = false;
  bool checking = false;
  bool working = false;
  std::string message;
  std::optional<UpgradeProgress> progress;  // only while this component is upgraded

  // Not available, not checking, not working, "Not checked yet".
  static UpgradeRowState initial();
  // A bar only for the active, working row whose total is known.
  UpgradeProgressDisplay progressDisplay(bool active) const;

  bool operator==(const UpgradeRowState&) const = default;
};

struct UpgradeSchedule {
  static constexpr std::chrono::seconds kInterval{86400};
  // Due without a last attempt, 24 hours after it, or when it lies ahead
  // (a clock set back).
  static bool isDue(std::optional<SystemTime> last,
                    SystemTime now = std::chrono::system_clock::now());
};

}  // namespace qorvane::ui
