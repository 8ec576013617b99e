// Qorvane, the tray application: the exit-after-work modes of the command
// line first, then the application.
#include <iostream>
#include <string>
#include <vector>

#include "app/entry.h"
#include "appcore/runtime_folder.h"

int main(int argc, char** argv) {
  // First, so that a relative MIHOMO_HOME is taken against the folder the
  // program started in.
  qorvane::appcore::runtime_folder();
  std::vector<std::string> arguments(argv, argv + argc);
  if (std::optional<int> status = qorvane::app::run_exit_mode(arguments, std::cout, std::cerr))
    return *status;
  return qorvane::app::run_application(argc, argv, arguments);
}
