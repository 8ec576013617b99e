/*
 * Writes bash scripts that stand in for a proxy core, and reads back the argument logs those
 * scripts keep. write_fake_core builds the script from FakeCoreOptions in a fixed order: log
 * arguments, set the TERM trap, print to stdout and then stderr, sleep, exit. The single-purpose
 * writers each set one or two options and call it. When args_log is set, every call appends its
 * arguments followed by kCallEnd, and read_fake_core_calls splits the file at those markers.
 * write_listening_core instead writes a script that execs the qorvane-fake-core program with flags
 * built from ListeningCoreOptions.
 */
#include "support/fake_core.h"

#include <cstdio>
#include <sstream>

#include "support/temp_dir.h"

#ifndef QORVANE_FAKE_CORE_PROGRAM
#error "QORVANE_FAKE_CORE_PROGRAM must name the qorvane-fake-core executable"
#endif

namespace qorvane::testing {

namespace {

// Single-quoted for bash: every byte literal.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Bash allows no escape inside single quotes, so each quote closes the quoted run, adds an
    // escaped quote and reopens it; e.g. it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string seconds_text(double seconds) {
  char buffer[32];
  // Three decimals keep fractions of a second for sleep; e.g. 0.25 becomes "0.250".
  std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
  return buffer;
}

// Marks the end of one call in an args log; arguments holding newlines are not supported.
constexpr const char* kCallEnd = "--- end of call ---";

}  // namespace

std::string write_script(const std::string& dir, const std::string& name, const std::string& body) {
  return write_file(dir + "/" + name, "#!/bin/bash\n" + body, 0755);
}

std::string write_fake_core(const std::string& dir, const FakeCoreOptions& params, const std::string& name) {
  std::string body = "# fake core for tests\n";
  if (!params.args_log.empty()) {
    // printf reuses its format for each argument, so every argument gets its own line, and the
    // marker is appended as one more argument that closes this call's block.
    body += "printf '%s\\n' \"$@\" " + quote(kCallEnd) + " >> " + quote(params.args_log) + "\n";
  }
  // The trap is set before printing and sleeping, so a SIGTERM at any later point is ignored.
  if (params.ignore_sigterm) body += "trap '' TERM\n";
  if (!params.stdout_text.empty()) body += "printf '%s' " + quote(params.stdout_text) + "\n";
  if (!params.stderr_text.empty()) body += "printf '%s' " + quote(params.stderr_text) + " >&2\n";
  if (params.sleep_seconds > 0) {
    if (params.exit_code == 0) {
      // Replacing the shell leaves one process, so a kill leaves no orphan holding the output.
      body += "exec sleep " + seconds_text(params.sleep_seconds) + "\n";
    } else {
      // With a non-zero code, the sleep runs in the background with its output detached, so the
      // shell stays alive to reach the exit line with that code.
      body += "sleep " + seconds_text(params.sleep_seconds) + " </dev/null >/dev/null 2>&1 &\n";
      // A TERM ends the background sleep as well and exits 143 (128 plus 15, the number of
      // SIGTERM), so no sleep outlives the script.
      if (!params.ignore_sigterm) body += "trap 'kill $! 2>/dev/null; exit 143' TERM\n";
      body += "wait $!\n";
    }
  } else if (params.ignore_sigterm) {
    // With nothing to sleep for, an ignoring core must still keep running; an ignored signal stays
    // ignored across exec, so only SIGKILL ends this sleep.
    body += "exec sleep infinity\n";
  }
  // Reached only when no exec has replaced the shell.
  body += "exit " + std::to_string(params.exit_code) + "\n";
  return write_script(dir, name, body);
}

std::string write_exiting_core(const std::string& dir, int code, const std::string& name) {
  FakeCoreOptions params;
  params.exit_code = code;
  return write_fake_core(dir, params, name);
}

std::string write_printing_core(const std::string& dir, const std::string& text, int code, const std::string& name) {
  FakeCoreOptions params;
  params.stdout_text = text;
  params.exit_code = code;
  return write_fake_core(dir, params, name);
}

std::string write_sleeping_core(const std::string& dir, double seconds, const std::string& name) {
  FakeCoreOptions params;
  params.sleep_seconds = seconds;
  return write_fake_core(dir, params, name);
}

std::string write_sigterm_ignoring_core(const std::string& dir, const std::string& name) {
  FakeCoreOptions params;
  params.ignore_sigterm = true;
  return write_fake_core(dir, params, name);
}

std::vector<std::vector<std::string>> read_fake_core_calls(const std::string& args_log) {
  std::vector<std::vector<std::string>> calls;
  auto text = read_file(args_log);
  // A missing log file means no calls have been made yet, so the list is empty.
  if (!text) return calls;
  std::istringstream in(*text);
  std::string line;
  std::vector<std::string> current;
  while (std::getline(in, line)) {
    // Lines after the last marker belong to no finished call and are dropped.
    if (line == kCallEnd) {
      calls.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

std::string fake_core_program() { return QORVANE_FAKE_CORE_PROGRAM; }

std::string write_listening_core(const std::string& dir, const ListeningCoreOptions& params, const std::string& name) {
  // exec replaces the script with the program, so signals sent to the script's process reach the
  // fake core directly.
  std::string command = "exec " + quote(fake_core_program());
  for (uint16_t port : params.ports) command += " --listen " + std::to_string(port);
  if (params.ports_from_config) command += " --ports-from-config";
  if (params.ignore_sigterm) command += " --ignore-sigterm";
  if (params.listen_delay_ms > 0) command += " --listen-delay-ms " + std::to_string(params.listen_delay_ms);
  if (params.exit_after_ms >= 0) command += " --exit-after-ms " + std::to_string(params.exit_after_ms);
  // "--" ends the fake core's own flags; the script's arguments follow it unchanged as the core's
  // arguments.
  command += " -- \"$@\"\n";
  return write_script(dir, name, "# fake core for tests: listens like a running core\n" + command);
}

}  // namespace qorvane::testing
