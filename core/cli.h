// The helper's command line: word splitting, home folder, dispatch, frames.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "json.h"
#include "text.h"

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
};

// words: everything after the program name; the first word is the command.
CommandLine parse_command_line(const std::vector<std::string>& words);

// --home when given, else the folder of the running executable, else ".".
std::string resolve_home(const CommandLine& line);

// Standard input as UTF-8 text; a read failure or invalid UTF-8 gives "".
std::string read_standard_input();

// The JSON frame of a failure: {"error": message}.
JsonValue error_frame(const std::string& message);

// Runs one helper invocation and returns its exit status.
int run_helper(int argc, char** argv);

}  // namespace qorvane
