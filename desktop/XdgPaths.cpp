/*
 * Resolves the XDG config and state folders from the environment, falling back to folders under
 * the home folder.
 */
#include "desktop/XdgPaths.h"

#include <optional>

#include "appcore/runtime_folder.h"
#include "base/environment.h"

namespace qorvane::desktop {

namespace {

// XDG base directories ignore a relative value.
std::string baseFolder(const char* variable, const char* underHome) {
  std::optional<std::string> value = environment_value(variable);
  // A value that does not start with "/", including an empty one, falls back to the home-based
  // folder.
  if (value && value->starts_with('/')) return std::move(*value);
  return appcore::home_folder() + underHome;
}

}  // namespace

std::string xdgConfigHome() {
  return baseFolder("XDG_CONFIG_HOME", "/.config");
}

std::string xdgStateHome() {
  return baseFolder("XDG_STATE_HOME", "/.local/state");
}

}  // namespace qorvane::desktop
