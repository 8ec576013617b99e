// geodata: check whether newer rule data is published, or install it. In
// JSON mode every event is one line, flushed as it happens.
#include <signal.h>

#include "helper/commands.h"
#include "helper/rule_data_update.h"
#include "helper/stop_request.h"

namespace qorvane {

namespace {

// Ended by SIGTERM, as the helper's other commands end.
constexpr int kStoppedStatus = 143;

JsonValue event(const char* kind) {
  JsonValue line = JsonValue::object();
  line.set("event", json_string(kind));
  return line;
}

void print_message(bool json, const char* kind, const std::string& message) {
  if (!json) {
    print_geodata_line(message);
    return;
  }
  JsonValue line = event(kind);
  line.set("message", json_string(message));
  print_geodata_line(to_json_text(line));
}

int print_failure(bool json, const GeodataFailure& failure) {
  if (!failure.stopped) print_message(json, "error", failure.message);
  return stop_requested() ? kStoppedStatus : 1;
}

}  // namespace

void print_progress_event(const JsonValue& payload) {
  JsonValue line = payload;
  line.set("event", json_string("progress"));
  print_geodata_line(to_json_text(line));
}

int geodata_command(const std::string& home, bool check, bool json,
                    const std::vector<std::string>& files) {
  // SIGTERM stops the run in an orderly way; a reader that went away must
  // not end it between two steps either.
  stop_on_sigterm();
  ::signal(SIGPIPE, SIG_IGN);

  if (check) {
    auto files_state = check_rule_data(home);
    if (!files_state) return print_failure(json, files_state.error());
    if (json) {
      JsonValue line = event("checked");
      line.set("files", *files_state);
      print_geodata_line(to_json_text(line));
    } else {
      print_geodata_line(to_json_text(*files_state));
    }
    return 0;
  }

  auto updated =
      update_rule_data(home, files, json ? ProgressSink(print_progress_event) : ProgressSink());
  if (!updated) return print_failure(json, updated.error());
  print_message(json, "complete", pick_text(*updated));
  return 0;
}

int run_geodata(const CommandLine& line) {
  return geodata_command(resolve_home(line), line.has_flag("--check"), line.has_flag("--json"),
                         line.file_names);
}

}  // namespace qorvane
