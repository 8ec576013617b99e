// The helper's commands: a table from command word to handler. Each handler
// lives in its own file under helper/commands/ with its usage line and frames.
#pragma once

#include <string>
#include <string_view>

#include "helper/command_line.h"

namespace qorvane {

struct Command {
  std::string_view word;                // the command word, matched exactly
  int (*run)(const CommandLine& line);  // writes the command's output; gives its exit status
  // It reads or writes the runtime folder (--home), so a change that a
  // killed run left half done is put right before it starts.
  bool uses_home = false;
};

// The command for word; none when no command has that word.
const Command* find_command(std::string_view word);

// "usage: qorvane-helper WORD|WORD|... …" and a line feed, from the table.
const std::string& helper_usage();

// The handlers.
int run_subscription(const CommandLine& line);
int run_node_speed(const CommandLine& line);
int run_chain(const CommandLine& line);
int run_node_manager(const CommandLine& line);
int run_geodata(const CommandLine& line);
int run_nodes(const CommandLine& line);
int run_spawn_core(const CommandLine& line);
int run_yaml_json(const CommandLine& line);

}  // namespace qorvane
