// nodes: the running core's nodes.
#include "helper/commands.h"

namespace qorvane {

// Not built yet: answers as an unknown command does.
int run_nodes(const CommandLine& line) {
  return unknown_command(line.command);
}

}  // namespace qorvane
