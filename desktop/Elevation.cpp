/*
 * Runs a program as root, directly when the process already is root and otherwise through pkexec,
 * with env carrying the interface language past pkexec.
 */
#include "desktop/Elevation.h"

#include <unistd.h>

namespace qorvane::desktop {

PkexecElevation::PkexecElevation(PkexecOptions options) : options_(std::move(options)) {}

appcore::CommandOutput PkexecElevation::runAsAdministrator(
    const std::string& program, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit) {
  appcore::CommandOptions run;
  run.limit = limit;
  run.language = options_.language;
  // When isRoot is set, it decides instead of the effective user id.
  bool root = options_.isRoot ? options_.isRoot() : ::geteuid() == 0;
  if (root) return appcore::run_app_command(program, arguments, run);

  appcore::Language language = options_.language ? options_.language() : appcore::Language::en;
  // The command becomes pkexec, then env, then QORVANE_LANG=<code>, then the program and its
  // arguments; without a language function, English is used.
  std::vector<std::string> elevated = {
      options_.env, "QORVANE_LANG=" + std::string(appcore::language_code(language)), program};
  elevated.insert(elevated.end(), arguments.begin(), arguments.end());
  return appcore::run_app_command(options_.pkexec, elevated, run);
}

}  // namespace qorvane::desktop
