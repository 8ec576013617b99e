// Whether the desktop's web (HTTP) proxy is on: the settings proxyctl.sh
// writes, GNOME's org.gnome.system.proxy through gsettings and KDE's
// kioslaverc (the Linux stand-in for networksetup -getwebproxy).
#pragma once

#include <chrono>
#include <string>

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
// be read counts as off.
class DesktopSystemProxyProbe : public SystemProxyProbe {
 public:
  explicit DesktopSystemProxyProbe(DesktopProxyOptions options = {});
  bool webProxyEnabled() override;

  bool gnomeWebProxyEnabled();
  bool kdeWebProxyEnabled();

 private:
  DesktopProxyOptions options_;
};

}  // namespace qorvane::desktop
