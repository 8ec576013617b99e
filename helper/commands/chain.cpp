// chain status|enable|disable
#include "base/text.h"
#include "helper/commands.h"

namespace qorvane {

namespace {

const TextPair kActionError{"无法读取或应用链式配置。",
                            "Could not read or apply the chain config."};

}  // namespace

int run_chain(const CommandLine& line) {
  std::string action = line.action();
  if (action != "status" && action != "enable" && action != "disable")
    return print_frame(error_frame(pick_text(kActionError)), 1);
  // The actions are not built yet: they answer as an unknown command does.
  return unknown_command(line.command);
}

}  // namespace qorvane
