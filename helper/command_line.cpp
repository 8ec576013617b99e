#include "helper/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "helper/commands.h"

namespace qorvane {

namespace {

bool is_value_option(std::string_view w) {
  return w == "--home" || w == "--exit" || w == "--name" || w == "--node" || w == "--entry";
}

bool starts_option(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && w[1] == '-';
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& words) {
  CommandLine line;
  if (words.empty()) return line;
  line.command = words[0];
  size_t i = 1;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (is_value_option(w) && i + 1 < words.size()) {
      line.values[w] = words[i + 1];
      i += 2;
      continue;
    }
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
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of input, or a read failure: keep what was read
  }
  if (!is_valid_utf8(text)) return std::string();
  return text;
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

JsonValue error_frame(const std::string& message) {
  JsonValue frame = JsonValue::object();
  frame.set("error", json_string(message));
  return frame;
}

int print_frame(const JsonValue& frame, int status) {
  write_out(to_json_text(frame) + "\n");
  return status;
}

int print_usage(const char* line) {
  write_err(line);
  return 2;
}

int unknown_command(const std::string& word) {
  write_err("unknown command: " + word + "\n" + helper_usage());
  return 2;
}

int run_helper(int argc, char** argv) {
  umask(077);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    words.emplace_back(argv[i]);
    if (!is_valid_utf8(words.back())) {
      write_err("invalid UTF-8 in the command line\n");
      std::fflush(stderr);
      return 2;
    }
  }
  int status;
  if (words.empty()) {
    write_err(helper_usage());
    status = 2;
  } else {
    CommandLine line = parse_command_line(words);
    const Command* command = find_command(line.command);
    status = command != nullptr ? command->run(line) : unknown_command(line.command);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace qorvane
