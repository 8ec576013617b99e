#include "helper/commands.h"

namespace qorvane {

namespace {

constexpr Command kCommands[] = {
    // test, fetch, update or save the subscription
    {.word = "subscription", .run = run_subscription, .uses_home = true},
    // latency round, speed-test node list, download test
    {.word = "node-speed", .run = run_node_speed, .uses_home = true},
    // chain proxy status, enable, disable
    {.word = "chain", .run = run_chain, .uses_home = true},
    // the user's own nodes and edits
    {.word = "node-manager", .run = run_node_manager, .uses_home = true},
    // rule-data check and update
    {.word = "geodata", .run = run_geodata, .uses_home = true},
    // a provider's nodes from the running core
    {.word = "nodes", .run = run_nodes},
    // the proxy core started detached
    {.word = "spawn-core", .run = run_spawn_core},
    // YAML on standard input to JSON
    {.word = "yaml-json", .run = run_yaml_json},
};

}  // namespace

const Command* find_command(std::string_view word) {
  for (const Command& command : kCommands)
    if (command.word == word) return &command;
  return nullptr;
}

const std::string& helper_usage() {
  static const std::string usage = [] {
    std::string text = "usage: qorvane-helper ";
    for (const Command& command : kCommands) {
      if (&command != kCommands) text += '|';
      text += command.word;
    }
    return text + " \xE2\x80\xA6\n";
  }();
  return usage;
}

}  // namespace qorvane
