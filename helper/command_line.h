// The helper's command line: word splitting, home folder, standard input,
// output frames and the run of one invocation.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qorvane {

struct CommandLine {
  std::string command;
  std::vector<std::string> positionals;
  std::map<std::string, std::string> values;  // --home --name --node --entry --exit
  std::set<std::string> flags;
  std::vector<std::string> file_names;  // everything collected after --files

  const std::string* value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  bool has_flag(const std::string& name) const { return flags.count(name) != 0; }
  // The action word: the first positional, "" when there is none.
  std::string action() const { return positionals.empty() ? std::string() : positionals[0]; }
};

// words: everything after the program name; the first word is the command.
CommandLine parse_command_line(const std::vector<std::string>& words);

// --home when given, else the folder of the running executable, else ".".
std::string resolve_home(const CommandLine& line);

struct Command;

// Standard input may hold at most this much: four times the subscription limit.
inline constexpr size_t kStandardInputLimit = size_t{64} << 20;

// Standard input as UTF-8 text, read in fixed chunks; a read failure ends
// the input where it is, and invalid UTF-8 gives "". A regular file larger
// than kStandardInputLimit, or a stream that passes it, fails at once with
// the message, before the memory is spent.
Result<std::string, std::string> read_standard_input();

// Raw text to standard output or standard error. A failed write to standard
// output gives false and is remembered: the invocation then ends with a
// message on standard error and a failure status (run_helper).
bool write_out(std::string_view text);
void write_err(std::string_view text);

// Flushes standard output; false when it or an earlier write failed.
bool flush_out();

// The JSON frame of a failure: {"error": message}.
JsonValue error_frame(const std::string& message);

// Writes the frame and a line feed to standard output; returns status.
int print_frame(const JsonValue& frame, int status);

// Writes a command's usage line to standard error; returns 2.
int print_usage(const char* line);

// "unknown command: WORD" and the helper's usage line on standard error; returns 2.
int unknown_command(const std::string& word);

// Runs one command's handler; an exception that escapes it (running out of
// memory above all) becomes a message on standard error and status 1.
int run_command(const Command& command, const CommandLine& line);

// Runs one helper invocation and returns its exit status.
int run_helper(int argc, char** argv);

}  // namespace qorvane
