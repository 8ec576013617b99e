// subscription test|fetch|update|save [URL]
#include "helper/commands.h"

namespace qorvane {

namespace {

const char kUsage[] = "usage: qorvane-helper subscription test|fetch|update|save [URL]\n";

}  // namespace

int run_subscription(const CommandLine& line) {
  std::string action = line.action();
  if (action != "test" && action != "fetch" && action != "update" && action != "save")
    return print_usage(kUsage);
  // The actions are not built yet: they answer as an unknown command does.
  return unknown_command(line.command);
}

}  // namespace qorvane
