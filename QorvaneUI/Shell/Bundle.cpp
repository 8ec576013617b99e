/*
 * Thin wrappers over appcore's bundle functions. Every call except the path-taking
 * bundleInfoString looks up the main bundle again; that overload reads another bundle through a
 * BundleLayout built from its path.
 */
#include "QorvaneUI/Shell/Bundle.h"

#include "appcore/bundle.h"

namespace qorvane::ui {

std::string mainBundlePath() {
  return appcore::main_bundle().path;
}

std::string bundleExecutablePath(std::string_view name) {
  return appcore::bundle_executable(appcore::main_bundle(), name);
}

std::optional<std::string> bundleResourcesPath() {
  return appcore::bundle_resources(appcore::main_bundle());
}

std::optional<std::string> bundleInfoString(std::string_view key) {
  return appcore::info_string(appcore::main_bundle(), key);
}

std::optional<std::string> bundleInfoString(const std::string& bundle, std::string_view key) {
  return appcore::info_string(appcore::BundleLayout{bundle, true}, key);
}

}  // namespace qorvane::ui
