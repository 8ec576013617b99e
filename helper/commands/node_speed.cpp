// node-speed --latency | --list | --node NAME
#include "base/text.h"
#include "helper/commands.h"
#include "helper/download_test.h"
#include "helper/latency_round.h"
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

int print_speed_frame(const Result<JsonValue, std::string>& answer) {
  // The clean-up stops the session cores under a running test; what the
  // test then reports is not printed, the process ends with 143.
  if (termination_started()) await_termination();
  if (!answer) return print_frame(speed_error_frame(answer.error()), 1);
  return print_frame(*answer, 0);
}

}  // namespace

int run_node_speed(const CommandLine& line) {
  // Test sessions start cores; a SIGTERM must take them down too.
  install_sigterm_cleanup();
  const std::string home = resolve_home(line);
  if (line.has_flag("--latency")) return print_speed_frame(run_latency_test(home));
  if (line.has_flag("--list")) return print_speed_frame(list_speed_nodes(home));
  if (const std::string* node = line.value("--node"))
    return print_speed_frame(run_download_test(home, *node));
  return print_speed_frame(fail(pick_text(kChooseNode)));
}

}  // namespace qorvane
