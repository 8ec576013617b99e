// Paths as text and the few questions asked of them: joining, the parent
// folder, the last component, and what stands at a path.
#pragma once

#include <string>
#include <string_view>

namespace qorvane {

// name inside folder: one "/" between them; an empty folder gives name.
std::string join_path(const std::string& folder, std::string_view name);

// Everything before the last "/": "." without one, "/" for a top-level path.
std::string parent_folder(std::string_view path);

// Everything after the last "/" (the whole path without one).
std::string last_component(std::string_view path);

// Something stands at the path; a dangling link counts (links are not followed).
bool path_exists(const std::string& path);

// Something stands at the path once links are followed; a dangling link does not count.
bool target_exists(const std::string& path);

// A regular file, or a folder, stands at the path (links followed).
bool is_regular_file(const std::string& path);
bool is_folder(const std::string& path);

// A regular file (links followed) that this process may execute.
bool is_executable_file(const std::string& path);

}  // namespace qorvane
