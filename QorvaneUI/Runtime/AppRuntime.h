// Runtime preparation: the runtime folder gets a working copy of what the
// bundle carries (helper, core, service scripts, configuration template and
// rule data), a first configuration and the controller key, and a marker of
// the build that did so, so a second launch of the same build does no work.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "QorvaneUI/Shell/UserError.h"
#include "base/result.h"
#include "runtime/files.h"

namespace qorvane::ui {

// The nine runtime components in copy order; the completeness list is
// "mihomo", "config.yaml", ".api-secret" and then these.
inline constexpr const char* kRuntimeComponents[] = {
    runtime::kServiceScript,    runtime::kProxyScript,    runtime::kTunScript,
    runtime::kVerifyNodeScript, runtime::kRuleDataScript, runtime::kConfigTemplateFile,
    runtime::kGeoipFile,        runtime::kGeositeFile,    runtime::kCountryFile};

inline constexpr char kRuntimeMarker[] = ".qorvane-runtime-version";

// Where a preparation copies from.
struct RuntimeBundle {
  std::string helper;                    // Contents/MacOS/qorvane-helper
  std::string core;                      // Contents/MacOS/mihomo
  std::optional<std::string> resources;  // Contents/Resources, when it is a folder
  std::string version;                   // CFBundleVersion, "0" when missing or not a string
};

// The running bundle's parts.
RuntimeBundle mainRuntimeBundle();

// 64 lowercase hex digits from the strong random source, or none when it fails.
using SecretSource = std::function<std::optional<std::string>()>;
SecretSource systemSecretSource();

namespace AppRuntime {

// Puts right what a killed change left (the runtime library's recovery),
// installHelper, then, when the bundle's resources hold "runtime", sync from
// it. True when the sync copied files; false when everything was current or
// the bundle has no runtime folder.
Result<bool, RuntimeInstallError> prepare(const std::string& home);
Result<bool, RuntimeInstallError> prepare(const std::string& home, const RuntimeBundle& bundle,
                                          const SecretSource& secret = systemSecretSource());

// Replaces home/qorvane-helper when its bytes differ from bundledHelper (an
// executable file; otherwise the step is skipped), then removes the files of
// earlier versions. A failed install skips that clean-up.
Result<void, RuntimeInstallError> installHelper(const std::string& home,
                                                const std::string& bundledHelper);

// Copies the runtime components and the core into home unless the folder is
// complete and its marker equals version exactly. Rule data already in home,
// config.yaml and .api-secret are never overwritten. The marker is written
// last, so a failed sync runs again at the next launch.
Result<bool, RuntimeInstallError> sync(const std::string& runtime, const std::string& core,
                                       const std::string& home, const std::string& version,
                                       const SecretSource& secret = systemSecretSource());

}  // namespace AppRuntime

}  // namespace qorvane::ui
