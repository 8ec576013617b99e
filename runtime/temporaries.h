// The temporary files and folders of the runtime folder's writers and of the
// helper's test sessions, and their removal once the run that made them is gone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorvane::runtime {

// The names in an open folder, without "." and "..", in the order read.
std::vector<std::string> names_in(int folder);

// The sibling a rule-data file is copied into before it is renamed over it.
std::string incoming_name(std::string_view file);

// Removes the temporaries whose lock is free: in home (the writers'
// prefixes of runtime/files.h, the atomic writers' siblings, rule data's
// ".NAME.incoming") and in the system temporary folder (the test sessions'
// and the rule-data check's folders, this user's only). An empty one goes
// only once it is a minute old.
void sweep_temporaries(const std::string& home);

}  // namespace qorvane::runtime
