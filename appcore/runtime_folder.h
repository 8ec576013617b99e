// The runtime folder: the one place on disk where the application, the helper,
// the service scripts and the core meet. Both halves of the application take
// it from here, so they can never disagree about it.
#pragma once

#include <optional>
#include <string>

namespace qorvane::appcore {

// Everything the choice depends on, so the rule can be tested without
// touching the process.
struct RuntimeFolderInputs {
  std::optional<std::string> mihomo_home;   // MIHOMO_HOME; none when unset
  std::optional<std::string> home;          // HOME; none when unset
  std::optional<std::string> account_home;  // the account's home in the password database
  std::string start_folder;                 // working folder at start; empty when unknown
};

// MIHOMO_HOME when set and not empty, a relative value made absolute against
// the start folder; else HOME + "/.config/mihomo" when HOME is set and not
// empty; else the account's home + "/.config/mihomo". A value that is not
// UTF-8 counts as unset.
std::string runtime_folder_for(const RuntimeFolderInputs& inputs);

// The user's home folder by the same rule: HOME when set, not empty and
// UTF-8, else the account's home; empty when neither is known.
std::string home_folder_for(const RuntimeFolderInputs& inputs);

// home_folder_for the process's HOME and account now (read on every call).
std::string home_folder();

// The inputs as this process sees them now.
RuntimeFolderInputs current_runtime_inputs();

// runtime_folder_for(current_runtime_inputs()), computed on the first call
// and kept for the life of the process (a later change of the environment or
// the working folder has no effect). Safe to call from any thread; the program
// calls it first thing so that the start folder is the one it started in.
const std::string& runtime_folder();

}  // namespace qorvane::appcore
