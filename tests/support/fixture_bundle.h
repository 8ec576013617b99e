// A small application bundle in a temporary folder, laid out like the build's
// Qorvane.app: Contents/MacOS/{qorvane-helper,mihomo[,Qorvane]},
// Contents/Resources/runtime/<the nine runtime components>, Contents/Info.plist.
// Tests of the runtime preparation copy from it as from a real bundle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace qorvane::testing {

struct FixtureBundleOptions {
  std::optional<std::string> version = "7";  // CFBundleVersion; none leaves the key out
  bool runtime_folder = true;                // Contents/Resources/runtime
  // Runtime components, "mihomo" or "qorvane-helper" left out of the bundle.
  std::vector<std::string> missing{};
  // Copied to Contents/MacOS/Qorvane when not empty (the built application).
  std::string main_program{};
  // Runtime components taken from a folder instead of written as fixtures
  // (name -> source path), e.g. the build's real template and rule data.
  std::vector<std::pair<std::string, std::string>> sources{};
  // Contents/MacOS/mihomo copied from this file instead of a fixture script.
  std::string core{};
};

class FixtureBundle {
 public:
  explicit FixtureBundle(const FixtureBundleOptions& options = {});

  const std::string& path() const { return path_; }  // .../Qorvane.app
  std::string program(std::string_view name) const;  // Contents/MacOS/name
  std::string resources() const;                     // Contents/Resources
  std::string runtime() const;                       // Contents/Resources/runtime
  // The bytes a fixture component (or "mihomo", "qorvane-helper") was written with.
  std::string bytes(std::string_view name) const;

 private:
  TempDir root_;
  std::string path_;
};

// The nine runtime components in copy order.
const std::vector<std::string>& runtime_component_names();

}  // namespace qorvane::testing
