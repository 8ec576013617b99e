/*
 * Opens a target by starting the configured program detached, with the target as its only
 * argument.
 */
#include "desktop/Opener.h"

#include "desktop/Detached.h"

namespace qorvane::desktop {

XdgOpener::XdgOpener(std::string program) : program_(std::move(program)) {}

bool XdgOpener::open(const std::string& target) {
  return startDetachedProgram(program_, {target});
}

}  // namespace qorvane::desktop
