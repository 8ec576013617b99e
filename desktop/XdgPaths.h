// The XDG base folders the desktop layers read and write.
#pragma once

#include <string>

namespace qorvane::desktop {

// $XDG_CONFIG_HOME when it is an absolute path; else $HOME/.config (the
// account's home when HOME is unset or empty). Read anew on every call.
std::string xdgConfigHome();

}  // namespace qorvane::desktop
