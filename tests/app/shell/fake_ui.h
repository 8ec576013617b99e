// A fake UI module behind the real C interface: the main program's tests
// link it in place of the module. It records every call in order, answers
// as the test scripts it and keeps the callbacks the main program handed in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QorvaneUI/QorvaneUI.h"

namespace qorvane::testing::fake_ui {

struct Script {
  std::string probes =
      R"({"rows":[],"checking":false,"downloading":false,"chain_enabled":false,"interval_minutes":3})";
  std::string upgrades = R"({"has_updates":false})";
  std::string login = "disabled";
  int32_t prepare = 0;                       // qor_runtime_prepare's result
  std::string prepare_error;                 // its message when -1
  std::optional<std::string> routing_error;  // qor_show_routing's text
  bool null_probes = false;                  // qor_probes_state gives null
};

struct Callbacks {
  qor_callback probes_changed = nullptr;
  qor_callback upgrades_changed = nullptr;
  qor_callback nodes_saved = nullptr;
  qor_bool_callback routing_saving = nullptr;
  qor_callback restart_for_update = nullptr;
};

// What the module answers; reset() puts the defaults back.
Script& script();
// Every call, as "name" or "name(argument)"; a null name shows as "null".
std::vector<std::string>& calls();
// The callbacks of the last qor_ui_init.
Callbacks& callbacks();
// Strings the module handed out and not yet released.
int outstanding_strings();
void reset();

// calls() without the state reads (qor_probes_state, qor_upgrades_state,
// qor_login_state), which every rebuild and refresh makes.
std::vector<std::string> actions();

}  // namespace qorvane::testing::fake_ui
