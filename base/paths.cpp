/*
 * Joins and splits paths as text at the last "/", and asks lstat, stat and access what stands at a
 * path.
 */
#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qorvane {

std::string join_path(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  // Avoids a doubled slash, so "a/" and "b" give "a/b".
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

std::string parent_folder(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/etc" gives "/", "a/b" gives "a", and "a/" gives "a".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  // A trailing slash gives an empty component: "a/" gives "".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool target_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
  // access tests with the real user and group IDs, not the effective ones.
  return is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace qorvane
