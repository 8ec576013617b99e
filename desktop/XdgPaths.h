// The XDG base folders the desktop layers and the UI module read and write.
#pragma once

#include <string>

namespace qorvane::desktop {

// $XDG_CONFIG_HOME when it is an absolute path; else $HOME/.config (the
// account's home when HOME is unset or empty). Read anew on every call.
std::string xdgConfigHome();

// $XDG_STATE_HOME by the same rule; else $HOME/.local/state.
std::string xdgStateHome();

}  // namespace qorvane::desktop
