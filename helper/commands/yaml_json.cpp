// yaml-json: YAML (or JSON) on standard input to one line of JSON.
#include "helper/commands.h"
#include "model/yaml.h"

namespace qorvane {

int run_yaml_json(const CommandLine&) {
  auto input = read_standard_input();
  if (!input) {
    write_err(input.error() + "\n");
    return 1;
  }
  auto json = yaml_to_json_text(*input);
  if (!json) {
    write_err(json.error() + "\n");
    return 1;
  }
  json->push_back('\n');
  write_out(*json);
  return 0;
}

}  // namespace qorvane
