// qorvane-transaction-run HOME commit|roll-back|recover: one change of three
// files of HOME (config.yaml, providers/nodes.yaml and a new
// .zomra-chain.json) that stands or is rolled back, or the recovery of HOME.
// The crash-point tests run it with the preloaded crash library.
#include <cstdio>
#include <string>

#include "runtime/journal.h"
#include "runtime/transaction.h"

int main(int argc, char** argv) {
  using namespace qorvane::runtime;
  const std::string mode = argc == 3 ? argv[2] : "";
  if (mode != "commit" && mode != "roll-back" && mode != "recover") {
    std::fprintf(stderr, "usage: qorvane-transaction-run HOME commit|roll-back|recover\n");
    return 2;
  }
  const std::string home = argv[1];
  if (mode == "recover") {
    recover_runtime_folder(home);
    return 0;
  }
  auto lock = WriterLock::take(home, kTryOnce);
  if (!lock) return 1;
  FileTransaction change(*lock, "test", RollBack::stop_at_first_failure);
  change.write(home + "/.zomra-chain.json", "{\"enabled\":false}");
  change.write(home + "/config.yaml", "new config\n");
  change.write(home + "/providers/nodes.yaml", "new nodes\n");
  if (!change.begin() || !change.apply()) return 1;
  if (mode == "commit") {
    change.commit();
  } else if (!change.roll_back().complete()) {
    return 1;
  }
  std::printf("%s\n", mode.c_str());
  return 0;
}
