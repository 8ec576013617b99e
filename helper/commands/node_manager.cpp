// node-manager status|get|parse|save|delete
#include "helper/commands.h"

namespace qorvane {

namespace {

const char kUsage[] = "usage: qorvane-helper node-manager status|get|parse|save|delete";

}  // namespace

int run_node_manager(const CommandLine& line) {
  std::string action = line.action();
  if (action != "status" && action != "get" && action != "parse" && action != "save" &&
      action != "delete")
    return print_frame(error_frame(kUsage), 1);
  // The actions are not built yet: they answer as an unknown command does.
  return unknown_command(line.command);
}

}  // namespace qorvane
