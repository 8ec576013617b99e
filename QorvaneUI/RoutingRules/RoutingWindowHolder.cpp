/*
 * Keeps one routing window controller and presents it again while it is visible. Otherwise it
 * builds a fresh one through the factory, which defaults to a controller over makeRoutingStore().
 */
#include "QorvaneUI/RoutingRules/RoutingWindowHolder.h"

#include <utility>

namespace qorvane::ui {

RoutingWindowHolder::RoutingWindowHolder(Make make) : make_(std::move(make)) {
  if (!make_) make_ = [] { return RoutingWindowController::create(makeRoutingStore()); };
}

RoutingResult<void> RoutingWindowHolder::show(std::function<void(bool)> onSaving) {
  if (controller_ && controller_->isVisible()) {
    controller_->present();
    return {};
  }
  auto made = make_();
  // A failed make returns its error and leaves the kept controller in place.
  if (!made) return fail(std::move(made).error());
  (*made)->onSaving = std::move(onSaving);
  controller_ = std::move(*made);
  controller_->present();
  return {};
}

}  // namespace qorvane::ui
