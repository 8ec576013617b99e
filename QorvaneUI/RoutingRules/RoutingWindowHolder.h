// The routing half of showing the routing rules from the menu: the kept
// window is brought forward while visible; otherwise the rules are loaded
// afresh into a new window, so a closed one never comes back with old state.
// GUI thread only.
#pragma once

#include <functional>
#include <memory>

#include "QorvaneUI/RoutingRules/RoutingWindowController.h"

namespace qorvane::ui {

class RoutingWindowHolder {
 public:
  using Make = std::function<RoutingResult<std::shared_ptr<RoutingWindowController>>()>;

  // make: a new window over freshly loaded rules; none: the live store of
  // the runtime folder and the window's own services.
  explicit RoutingWindowHolder(Make make = {});

  // Presents the kept window while it is visible; else a new one, which
  // reports its saves to onSaving and replaces the kept one. Fails with the
  // load's error when the rules cannot be read (the kept window stays).
  RoutingResult<void> show(std::function<void(bool)> onSaving);

  const std::shared_ptr<RoutingWindowController>& controller() const { return controller_; }

 private:
  Make make_;
  std::shared_ptr<RoutingWindowController> controller_;
};

}  // namespace qorvane::ui
