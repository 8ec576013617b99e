// qorvane-routing-save HOME: one routing save of HOME's config.yaml as the
// window makes it (China direct and ad blocking switched over), with a core
// check that passes and no core running. The crash-point test runs it with
// the preloaded crash library.
#include <cstdio>

#include "QorvaneUI/RoutingRules/RoutingStore.h"

int main(int argc, char** argv) {
  using namespace qorvane::ui;
  if (argc != 2) {
    std::fprintf(stderr, "usage: qorvane-routing-save HOME\n");
    return 2;
  }
  RoutingStore store(
      argv[1], [](const std::string&) -> RoutingResult<void> { return {}; },
      [](const std::string&, const RoutingState&) -> RoutingResult<void> { return {}; },
      [] { return false; });
  auto document = store.load();
  if (!document) {
    std::printf("%s\n", document.error().description().c_str());
    return 1;
  }
  RoutingState state = document->state;
  state.chinaDirect = !state.chinaDirect;
  state.blockAds = !state.blockAds;
  auto saved = store.save(state, document->source);
  if (!saved) {
    std::printf("%s\n", saved.error().description().c_str());
    return 1;
  }
  std::printf("saved, applied: %s\n", saved->applied ? "yes" : "no");
  return 0;
}
