// node-speed --latency | --list | --node NAME
#include "base/text.h"
#include "helper/commands.h"
#include "helper/node_list_report.h"
#include "helper/termination.h"

namespace qorvane {

namespace {

const TextPair kChooseNode{"请选择一个节点", "Choose a node"};

// This command's failures carry "ok": false ahead of the message.
JsonValue speed_error_frame(const std::string& message) {
  JsonValue frame = JsonValue::object();
  frame.set("ok", JsonValue::boolean(false));
  frame.set("error", json_string(message));
  return frame;
}

}  // namespace

int run_node_speed(const CommandLine& line) {
  // Test sessions start cores; a SIGTERM must take them down too.
  install_sigterm_cleanup();
  bool latency = line.has_flag("--latency"), list = line.has_flag("--list");
  bool node = line.value("--node") != nullptr;
  if (!latency && !list && !node) return print_frame(speed_error_frame(pick_text(kChooseNode)), 1);
  if (!latency && list) {
    auto report = list_speed_nodes(resolve_home(line));
    if (!report) return print_frame(speed_error_frame(report.error()), 1);
    return print_frame(*report, 0);
  }
  // The latency and download tests are not built yet: they answer as an unknown command does.
  return unknown_command(line.command);
}

}  // namespace qorvane
