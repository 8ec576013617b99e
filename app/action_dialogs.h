// The alerts of the menu actions that ask before they act or report after:
// TUN mode's administrator question, launch at login waiting for the
// desktop's approval, and About. Texts in the language current when made.
#pragma once

#include <cstddef>
#include <string>

#include "desktop/AlertPresenter.h"

namespace qorvane::app {

// TUN mode needs administrator rights: "Continue" (first) or "Cancel".
desktop::Alert tun_alert();
inline constexpr size_t kTunContinue = 0;

// Launch at login registered but held back by the desktop: open its
// settings, later, or turn launch at login off.
desktop::Alert login_approval_alert();
inline constexpr size_t kApprovalOpenSettings = 0;
inline constexpr size_t kApprovalTurnOff = 2;

// About Qorvane with its informative text; the second button opens the
// upgrade center.
desktop::Alert about_alert(const std::string& informative, bool has_updates);
inline constexpr size_t kAboutUpgradeCenter = 1;

}  // namespace qorvane::app
