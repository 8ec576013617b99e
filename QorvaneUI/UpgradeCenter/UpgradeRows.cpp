/*
 * Maps each component to its settings name, title and rule-data file, and turns byte counts into
 * progress text and a bar fraction. merged decides how each new sample replaces the stored
 * progress, and isDue tests the 24-hour schedule for automatic checks.
 */
#include "QorvaneUI/UpgradeCenter/UpgradeRows.h"

#include <algorithm>
#include <cstdio>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "runtime/files.h"

namespace qorvane::ui {

namespace {

struct ComponentFacts {
  std::string_view raw;
  std::string_view title;
  std::string_view file;  // empty for the application
};

// In the order of UpgradeComponent.
constexpr ComponentFacts kFacts[] = {
    {"application", "Qorvane", ""},
    {"geoip", "GeoIP", runtime::kGeoipFile},
    {"geosite", "GeoSite", runtime::kGeositeFile},
    {"mmdb", "MMDB", runtime::kCountryFile},
};

const ComponentFacts& facts(UpgradeComponent component) {
  // Indexes the table by the enum's value, so the table rows must stay in the enum's order.
  return kFacts[static_cast<size_t>(component)];
}

}  // namespace

std::string_view rawValue(UpgradeComponent component) {
  return facts(component).raw;
}

std::string_view title(UpgradeComponent component) {
  return facts(component).title;
}

std::optional<std::string_view> fileName(UpgradeComponent component) {
  std::string_view file = facts(component).file;
  if (file.empty()) return std::nullopt;
  return file;
}

namespace {

// Decimal megabytes with a full stop, whatever the locale.
std::string megabytes(int64_t bytes) {
  // Decimal megabytes: 16,500,000 bytes gives "16.5 MB". Any comma a locale puts in is turned into
  // a full stop.
  double mb = static_cast<double>(bytes) / 1000000.0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", mb);
  std::string text(buffer);
  std::replace(text.begin(), text.end(), ',', '.');
  return text + " MB";
}

}  // namespace

UpgradeProgress UpgradeProgress::preparing() {
  return {0, 0, L("准备下载…", "Preparing download…")};
}

std::string UpgradeProgress::text() const {
  // Shows the phase alone when neither count is known, and "phase downloaded X MB" when only the
  // total is unknown.
  if (received <= 0 && total <= 0) return phase;
  std::string got = megabytes(received);
  if (total <= 0) return phase + L(" 已下载 ", " downloaded ") + got;
  double ratio = static_cast<double>(received) / static_cast<double>(total);
  // The ratio is capped at 100 and a negative one becomes 0. The percentage is truncated:
  // 20,000,000 of 57,000,000 is 0.3508, which shows as 35%.
  int percent = ratio < 0 ? 0 : static_cast<int>(std::min(ratio, 1.0) * 100.0);
  return phase + " " + std::to_string(percent) + "% \u00b7 " + got + " / " + megabytes(total);
}

UpgradeProgress UpgradeProgress::merged(const std::optional<UpgradeProgress>& previous,
                                        const UpgradeProgress& sample) {
  // A sample with any count replaces the stored one outright. A zero-count "Downloading…" sample
  // also replaces it, resetting the bar to zero. Any other phase keeps the previous counts, so
  // validating after 16.5 of 16.5 MB still shows a full bar.
  if (sample.received != 0 || sample.total != 0) return sample;
  if (sample.phase == L("正在下载…", "Downloading…")) return sample;
  if (!previous) return sample;
  return {previous->received, previous->total, sample.phase};
}

UpgradeRowState UpgradeRowState::initial() {
  UpgradeRowState state;
  state.message = L("尚未检查", "Not checked yet");
  return state;
}

UpgradeProgressDisplay UpgradeRowState::progressDisplay(bool active) const {
  // Hidden unless the row is both active and working and its total is at least 1. The fraction is
  // clamped, so received bytes above the total show as a full bar.
  if (!active || !working || !progress || progress->total < 1)
    return UpgradeProgressDisplay::hidden();
  double fraction = static_cast<double>(progress->received) / static_cast<double>(progress->total);
  return UpgradeProgressDisplay::determinate(std::clamp(fraction, 0.0, 1.0));
}

bool UpgradeSchedule::isDue(std::optional<SystemTime> last, SystemTime now) {
  if (!last) return true;
  // A last attempt in the future counts as due, so a clock set back cannot postpone checks
  // indefinitely.
  if (*last > now) return true;
  return now - *last >= kInterval;
}

}  // namespace qorvane::ui
