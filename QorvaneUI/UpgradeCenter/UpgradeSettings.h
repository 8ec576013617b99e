// Where the upgrade center keeps its dates and flags across launches: the
// application's user defaults, or memory for tests and the preview. Values
// are texts: dates as ISO 8601 UTC ("2026-12-14T08:00:00.000Z"), flags as
// "true" or "false"; any other form reads as absent.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "QorvaneUI/UpgradeCenter/UpgradeRows.h"

class QSettings;

namespace qorvane::ui {

class UpgradeSettings {
 public:
  virtual ~UpgradeSettings() = default;

  virtual std::optional<std::string> text(const std::string& key) const = 0;
  virtual void setText(const std::string& key, const std::string& value) = 0;
  virtual void remove(const std::string& key) = 0;

  std::optional<SystemTime> date(const std::string& key) const;
  void setDate(const std::string& key, SystemTime when);
  std::optional<bool> flag(const std::string& key) const;
  void setFlag(const std::string& key, bool value);
};

// The application's user defaults (appqt::user_defaults); synced after
// each write.
class UserDefaultsUpgradeSettings final : public UpgradeSettings {
 public:
  UserDefaultsUpgradeSettings();
  ~UserDefaultsUpgradeSettings() override;

  std::optional<std::string> text(const std::string& key) const override;
  void setText(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;

 private:
  std::unique_ptr<QSettings> settings_;
};

class MemoryUpgradeSettings final : public UpgradeSettings {
 public:
  std::optional<std::string> text(const std::string& key) const override;
  void setText(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;

 private:
  std::map<std::string, std::string> values_;
};

// "2026-12-14T08:00:00.000Z"; parseIsoDate takes that form only.
std::string formatIsoDate(SystemTime when);
std::optional<SystemTime> parseIsoDate(const std::string& text);

}  // namespace qorvane::ui
