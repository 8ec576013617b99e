// Starting a desktop program that outlives the call: detached in its own
// session with its standard streams on the null device, and reaped by a
// background thread so no zombie is left behind.
#pragma once

#include <string>
#include <vector>

namespace qorvane::desktop {

// False when the program could not be started.
bool startDetachedProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace qorvane::desktop
