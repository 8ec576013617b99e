/*
 * Finds leftover temporaries by name in the runtime folder, its providers folder and the system
 * temporary folder, and passes each match to remove_if_abandoned with its file or folder kind and
 * a one-minute grace for empty ones; that call decides whether it goes. Listing opens a path and
 * reads it through names_in, which works on a duplicate so the caller's descriptor stays open.
 */
#include "runtime/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "runtime/files.h"

namespace qorvane::runtime {

namespace {

// A lockless temporary that is still empty may belong to a writer that has
// not locked it yet; it goes once it is this old.
constexpr std::chrono::seconds kEmptyGrace{60};

// Temporary names in the runtime folder and in the system's temporary folder,
// with the kind each one is: nothing of another kind is touched.
struct Temporary {
  std::string_view prefix;
  TemporaryKind kind;
};
constexpr Temporary kHomeTemporaries[] = {{kAtomicWritePrefix, TemporaryKind::file},
                                          {kRoutingValidatePrefix, TemporaryKind::file},
                                          {kNodeValidatePrefix, TemporaryKind::folder},
                                          {kChainValidatePrefix, TemporaryKind::folder},
                                          {kSubscriptionStagePrefix, TemporaryKind::folder},
                                          {kGeodataUpdatePrefix, TemporaryKind::folder}};
// These live in the shared system temporary folder, so a match is also checked below for being a
// real folder owned by this user.
constexpr std::string_view kSessionTemporaries[] = {kLatencySessionPrefix, kDownloadSessionPrefix,
                                                    kGeodataCheckPrefix};

std::vector<std::string> folder_names(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An absent, unreadable or non-folder path yields no names, so the sweep just skips that place.
  if (fd < 0) return {};
  std::vector<std::string> names = names_in(fd);
  ::close(fd);
  return names;
}

}  // namespace

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  // Duplicated because closedir closes the descriptor fdopendir took; the caller still owns and
  // closes its own.
  int fd = ::dup(folder);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

std::string incoming_name(std::string_view file) {
  // For "rules.dat" this gives ".rules.dat.incoming", which the sweep matches by exact name.
  return "." + std::string(file) + ".incoming";
}

void sweep_temporaries(const std::string& home) {
  for (const std::string& name : folder_names(home)) {
    for (const Temporary& temporary : kHomeTemporaries)
      if (name.starts_with(temporary.prefix))
        remove_if_abandoned(join_path(home, name), temporary.kind, kEmptyGrace);
    // Exact-name matches, unlike the prefix checks above.
    for (std::string_view file : kRuleDataNames)
      if (name == incoming_name(file))
        remove_if_abandoned(join_path(home, name), TemporaryKind::file, kEmptyGrace);
  }
  const std::string providers = join_path(home, kProvidersFolder);
  // Only atomic-write siblings are swept here; a missing providers folder gives no names.
  for (const std::string& name : folder_names(providers))
    if (name.starts_with(kAtomicWritePrefix))
      remove_if_abandoned(join_path(providers, name), TemporaryKind::file, kEmptyGrace);

  const std::string temporary = system_temp_folder();
  for (const std::string& name : folder_names(temporary)) {
    bool session = false;
    for (std::string_view prefix : kSessionTemporaries)
      session = session || name.starts_with(prefix);
    if (!session) continue;
    const std::string path = join_path(temporary, name);
    // lstat rather than stat: a symbolic link named like a session is not a folder and is skipped,
    // so nothing outside is followed.
    struct stat st {};
    // Other users' folders are theirs to clean.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    remove_if_abandoned(path, TemporaryKind::folder, kEmptyGrace);
  }
}

}  // namespace qorvane::runtime
