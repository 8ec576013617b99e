// Fake proxy cores: small executables written into a folder (named "mihomo" by default) for tests of
// code that starts, checks, waits for and stops the core.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorvane::testing {

// A bash script that optionally records its arguments, prints, sleeps and exits.
struct FakeCoreOptions {
  std::string stdout_text;      // printed to standard output first (verbatim, no newline added)
  std::string stderr_text;      // then printed to standard error
  int exit_code = 0;            // final exit status
  double sleep_seconds = 0;     // sleep this long before exiting (in-place exec of sleep when exit_code is 0)
  bool ignore_sigterm = false;  // SIGTERM is ignored; with sleep_seconds 0 the script runs until SIGKILL
  std::string args_log;         // when set: every call appends its arguments (one per line) to this file
};

// Writes the script for `params` to dir/name (mode 0755) and returns its path.
std::string write_fake_core(const std::string& dir, const FakeCoreOptions& params, const std::string& name = "mihomo");
// A core that exits at once with `code`.
std::string write_exiting_core(const std::string& dir, int code, const std::string& name = "mihomo");
// A core that prints `text` to standard output and exits with `code`.
std::string write_printing_core(const std::string& dir, const std::string& text, int code,
                                const std::string& name = "mihomo");
// A core that sleeps `seconds` (SIGTERM ends it) and exits 0.
std::string write_sleeping_core(const std::string& dir, double seconds, const std::string& name = "mihomo");
// A core that ignores SIGTERM and runs until killed with SIGKILL.
std::string write_sigterm_ignoring_core(const std::string& dir, const std::string& name = "mihomo");
// Any executable bash script: writes "#!/bin/bash\n" + body to dir/name with mode 0755; returns its path.
std::string write_script(const std::string& dir, const std::string& name, const std::string& body);
// The calls recorded in an args_log file: one argument list per call, in call order (arguments holding a newline are split).
std::vector<std::vector<std::string>> read_fake_core_calls(const std::string& args_log);

// A core that really listens, backed by the qorvane-fake-core program:
// - "-v" prints "Mihomo Meta v1.18.0-fake linux amd64" and exits 0; "-t ..." prints
//   "configuration file ... test is successful" and exits 0;
// - otherwise ("-d DIR -f FILE") it listens on 127.0.0.1 on every port of `ports` and, with
//   ports_from_config, on the `external-controller` and `mixed-port` of the -f file (plain
//   "key: value" lines); one line per event on standard output, flushed;
// - each connection gets one HTTP answer: GET /version 200 {"version":"v1.18.0-fake"},
//   PUT /configs 204, anything else 404 {"message":"Resource not found"}; then it is closed;
// - SIGTERM or SIGINT ends it with status 0 unless ignore_sigterm, after the line "fake core: exiting on
//   SIGTERM" (or "on SIGINT"); a port it cannot bind ends it with status 1 and "listen failed" on
//   standard error.
struct ListeningCoreOptions {
  std::vector<uint16_t> ports;     // ports to listen on
  bool ports_from_config = false;  // also listen on the ports named in the -f file
  bool ignore_sigterm = false;     // keep running on SIGTERM (SIGKILL still ends it)
  int listen_delay_ms = 0;         // wait this long before listening
  int exit_after_ms = -1;          // exit with status 0 after this long (-1: never)
};
// Writes a script that runs qorvane-fake-core with `params` and passes its own arguments on.
std::string write_listening_core(const std::string& dir, const ListeningCoreOptions& params,
                                 const std::string& name = "mihomo");
// Absolute path of the qorvane-fake-core program.
std::string fake_core_program();

}  // namespace qorvane::testing
