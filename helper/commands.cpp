#include "helper/commands.h"

namespace qorvane {

namespace {

constexpr Command kCommands[] = {
    {"subscription", run_subscription},  // test, fetch, update or save the subscription
    {"node-speed", run_node_speed},      // latency round, speed-test node list, download test
    {"chain", run_chain},                // chain proxy status, enable, disable
    {"node-manager", run_node_manager},  // the user's own nodes and edits
    {"geodata", run_geodata},            // rule-data check and update
    {"nodes", run_nodes},                // a provider's nodes from the running core
    {"spawn-core", run_spawn_core},      // the proxy core started detached
    {"yaml-json", run_yaml_json},        // YAML on standard input to JSON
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
