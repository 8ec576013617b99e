/*
 * Stores the upgrade center's dates and flags as texts behind one key-value interface. date,
 * setDate, flag and setFlag convert values on top of the three virtual text calls, and either the
 * application's user defaults or a plain map carries those calls out. Dates pass through
 * formatIsoDate and parseIsoDate, which accept only what formatIsoDate writes.
 */
#include "QorvaneUI/UpgradeCenter/UpgradeSettings.h"

#include <QDateTime>
#include <QSettings>
#include <QVariant>

#include "appqt/user_defaults.h"

namespace qorvane::ui {

std::string formatIsoDate(SystemTime when) {
  // duration_cast truncates, so any precision below a millisecond is dropped before formatting.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

std::optional<SystemTime> parseIsoDate(const std::string& text) {
  QDateTime parsed = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  // For example, a time written without fractional seconds still parses here, but its re-formatted
  // text gains ".000" and no longer equals the input.
  SystemTime when{std::chrono::milliseconds(parsed.toMSecsSinceEpoch())};
  // Only the form written here; offsets, other precisions and spaces read as absent.
  if (formatIsoDate(when) != text) return std::nullopt;
  return when;
}

std::optional<SystemTime> UpgradeSettings::date(const std::string& key) const {
  auto value = text(key);
  return value ? parseIsoDate(*value) : std::nullopt;
}

void UpgradeSettings::setDate(const std::string& key, SystemTime when) {
  setText(key, formatIsoDate(when));
}

std::optional<bool> UpgradeSettings::flag(const std::string& key) const {
  auto value = text(key);
  // A missing key is nullopt, which equals neither text, so it reads as absent, as does any other
  // spelling such as "True" or "1".
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

void UpgradeSettings::setFlag(const std::string& key, bool value) {
  setText(key, value ? "true" : "false");
}

UserDefaultsUpgradeSettings::UserDefaultsUpgradeSettings() : settings_(appqt::user_defaults()) {}

// Defined here rather than in the header because the header only forward-declares QSettings, and
// unique_ptr needs the complete type to delete it.
UserDefaultsUpgradeSettings::~UserDefaultsUpgradeSettings() = default;

std::optional<std::string> UserDefaultsUpgradeSettings::text(const std::string& key) const {
  QVariant value = settings_->value(QString::fromStdString(key));
  // A list or a blob written by something else is not a text of ours.
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString().toStdString();
}

void UserDefaultsUpgradeSettings::setText(const std::string& key, const std::string& value) {
  settings_->setValue(QString::fromStdString(key), QString::fromStdString(value));
  settings_->sync();
}

void UserDefaultsUpgradeSettings::remove(const std::string& key) {
  settings_->remove(QString::fromStdString(key));
  settings_->sync();
}

std::optional<std::string> MemoryUpgradeSettings::text(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryUpgradeSettings::setText(const std::string& key, const std::string& value) {
  values_[key] = value;
}

void MemoryUpgradeSettings::remove(const std::string& key) {
  values_.erase(key);
}

}  // namespace qorvane::ui
