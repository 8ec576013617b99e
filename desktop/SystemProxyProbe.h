// Whether the desktop's web (HTTP) proxy is on: the settings proxyctl.sh
// writes, GNOME's org.gnome.system.proxy through gsettings and KDE's
// kioslaverc (the Linux stand-in for networksetup -getwebproxy).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qorvane::desktop {

class SystemProxyProbe {
 public:
  virtual ~SystemProxyProbe() = default;
  // Blocks for at most the probe's limit per outside program it asks.
  virtual bool webProxyEnabled() = 0;
};

struct DesktopProxyOptions {
  std::string gsettings = "/usr/bin/gsettings";
  // KDE's proxy settings file; empty: kioslaverc in $XDG_CONFIG_HOME (else ~/.config).
  std::string kdeSettings{};
  std::chrono::milliseconds limit{25000};  // per gsettings run
};

// On when GNOME's mode is "manual" with an HTTP host and port, or KDE's
// ProxyType is 1 (manual) with an httpProxy. A desktop whose settings cannot
// be read counts as off. Whether GNOME's settings exist is asked once, at the
// first question (gsettings lists org.gnome.system.proxy, as proxyctl.sh
// decides); without them gsettings is never started again. KDE's are a file
// read, which starts nothing.
class DesktopSystemProxyProbe : public SystemProxyProbe {
 public:
  explicit DesktopSystemProxyProbe(DesktopProxyOptions options = {});
  bool webProxyEnabled() override;

  bool gnomeWebProxyEnabled();
  bool kdeWebProxyEnabled();

 private:
  bool hasGnomeProxySettings();
  // gsettings' output, none when it failed.
  std::optional<std::string> gsettings(const std::vector<std::string>& arguments);

  DesktopProxyOptions options_;
  std::once_flag gnomeAsked_;
  bool gnome_ = false;
};

}  // namespace qorvane::desktop
