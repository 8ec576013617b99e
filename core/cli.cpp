/*
 * Entry point of the helper's command line. run_helper rejects any argument that is not valid
 * UTF-8, parse_command_line sorts the remaining words into a command, options with values, a file
 * list, flags and positionals, and dispatch picks a handler by the command word. Handlers write
 * JSON frames or text to standard output and usage lines to standard error, returning 2 for usage
 * errors and 1 for failed actions. read_standard_input supplies yaml-json with its whole input.
 * Both streams are flushed in run_helper before the status is returned.
 */
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "core_process.h"
#include "yaml.h"

namespace qorvane {

namespace {

const char kUsage[] =
    "usage: qorvane-helper subscription|node-speed|chain|node-manager|geodata|nodes|spawn-core|yaml-json "
    "\xE2\x80\xA6\n";
const char kSubscriptionUsage[] = "usage: qorvane-helper subscription test|fetch|update|save [URL]\n";
const char kSpawnCoreUsage[] = "usage: qorvane-helper spawn-core BINARY DIR LOGFILE PIDFILE\n";
const char kNodeManagerUsage[] = "usage: qorvane-helper node-manager status|get|parse|save|delete";

const TextPair kChainActionError{"无法读取或应用链式配置。", "Could not read or apply the chain config."};
const TextPair kChooseNode{"请选择一个节点", "Choose a node"};

// These options take the following word as their value.
bool is_value_option(std::string_view w) {
  return w == "--home" || w == "--exit" || w == "--name" || w == "--node" || w == "--entry";
}

// Only a leading "--" marks an option, so "-" and "-v" stay positionals.
bool starts_option(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] == '-'; }

void write_out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void write_err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Writes the frame as one line and hands back the status, so a caller can return both in one
// expression.
int print_frame(const JsonValue& frame, int status) {
  write_out(to_json_text(frame) + "\n");
  return status;
}

int unknown_command(const std::string& word) {
  write_err("unknown command: " + word + "\n" + kUsage);
  return 2;
}

int usage(const char* line) {
  write_err(line);
  return 2;
}

JsonValue speed_error_frame(const std::string& message) {
  JsonValue frame = JsonValue::object();
  frame.set("ok", JsonValue::boolean(false));
  frame.set("error", json_string(message));
  return frame;
}

// Input that is not valid UTF-8 reaches the converter as empty text. A conversion error goes to
// standard error with status 1; success output ends with a newline.
int run_yaml_json() {
  auto json = yaml_to_json_text(read_standard_input());
  if (!json) {
    write_err(json.error() + "\n");
    return 1;
  }
  json->push_back('\n');
  write_out(*json);
  return 0;
}

int dispatch(const CommandLine& line) {
  const std::string& cmd = line.command;
  // The action is the first positional, or empty when there are none.
  auto action = [&]() -> std::string { return line.positionals.empty() ? std::string() : line.positionals[0]; };

  if (cmd == "subscription") {
    std::string a = action();
    if (a != "test" && a != "fetch" && a != "update" && a != "save") return usage(kSubscriptionUsage);
    return unknown_command(cmd);
  }
  if (cmd == "node-manager") {
    std::string a = action();
    if (a != "status" && a != "get" && a != "parse" && a != "save" && a != "delete")
      return print_frame(error_frame(kNodeManagerUsage), 1);
    return unknown_command(cmd);
  }
  if (cmd == "node-speed") {
    install_sigterm_cleanup();
    bool latency = line.has_flag("--latency"), list = line.has_flag("--list");
    bool node = line.value("--node") != nullptr;
    // At least one of --latency, --list or --node is needed; otherwise the result is an error
    // frame with ok false and status 1.
    if (!latency && !list && !node) return print_frame(speed_error_frame(pick_text(kChooseNode)), 1);
    return unknown_command(cmd);
  }
  if (cmd == "chain") {
    std::string a = action();
    if (a != "status" && a != "enable" && a != "disable")
      return print_frame(error_frame(pick_text(kChainActionError)), 1);
    return unknown_command(cmd);
  }
  if (cmd == "spawn-core") {
    // Exactly four positionals are needed, in the order BINARY, DIR, LOGFILE, PIDFILE.
    if (line.positionals.size() != 4) return usage(kSpawnCoreUsage);
    const auto& p = line.positionals;
    return spawn_core_command(p[0], p[1], p[2], p[3]);
  }
  if (cmd == "yaml-json") return run_yaml_json();
  return unknown_command(cmd);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& words) {
  CommandLine line;
  if (words.empty()) return line;
  line.command = words[0];
  size_t i = 1;
  while (i < words.size()) {
    const std::string& w = words[i];
    // A value option that is the last word has no value to take, so it falls through and is
    // recorded as a flag. For example, ["nodes", "--home"] puts "--home" among the flags.
    if (is_value_option(w) && i + 1 < words.size()) {
      // A repeated value option keeps its last value.
      line.values[w] = words[i + 1];
      i += 2;
      continue;
    }
    // --files takes every following word up to the next "--" word. For example, ["x", "--files",
    // "a", "b", "--json"] gives the file names a and b and the flag --json.
    if (w == "--files") {
      ++i;
      while (i < words.size() && !starts_option(words[i])) line.file_names.push_back(words[i++]);
      continue;
    }
    if (w.size() < 2 || !starts_option(w))
      line.positionals.push_back(w);
    else
      line.flags.insert(w);
    ++i;
  }
  return line;
}

// An explicit --home wins. Otherwise the home is the directory of the running executable, resolved
// through /proc/self/exe: /opt/q/bin/helper gives /opt/q/bin. A failed lookup gives ".", and a
// file directly under the root gives "/".
std::string resolve_home(const CommandLine& line) {
  if (const std::string* home = line.value("--home")) return *home;
  char resolved[PATH_MAX];
  if (realpath("/proc/self/exe", resolved) == nullptr) return ".";
  std::string path(resolved);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string read_standard_input() {
  std::string text;
  struct stat st {};
  // Space is reserved only when standard input is a regular file of known size; a pipe grows the
  // string as it is read.
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A read interrupted by a signal is retried instead of being taken as the end of input.
    if (n < 0 && errno == EINTR) continue;
    break;  // end of input, or a read failure: keep what was read
  }
  // Invalid UTF-8 yields an empty string, which callers cannot tell apart from empty input.
  if (!is_valid_utf8(text)) return std::string();
  return text;
}

JsonValue error_frame(const std::string& message) {
  JsonValue frame = JsonValue::object();
  frame.set("error", json_string(message));
  return frame;
}

int run_helper(int argc, char** argv) {
  // Files created by any command get no group or other permissions.
  umask(077);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    words.emplace_back(argv[i]);
    // The first argument that is not valid UTF-8 stops everything before parsing, with status 2.
    if (!is_valid_utf8(words.back())) {
      write_err("invalid UTF-8 in the command line\n");
      std::fflush(stderr);
      return 2;
    }
  }
  int status;
  if (words.empty()) {
    write_err(kUsage);
    status = 2;
  } else {
    status = dispatch(parse_command_line(words));
  }
  // Both streams are flushed here, so everything written has reached them before the status is
  // handed back.
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace qorvane
