// The chain command's operations, for the command table and the tests.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "helper/core_control.h"
#include "model/chain.h"

namespace qorvane {

// The stored ChainConfig as stored, then `names`: every node of
// providers/nodes.yaml that is not "direct" or "reject", in file order.
Result<JsonValue, std::string> chain_status(const std::string& home);

// Switches chain proxy as one transaction on config.yaml, .run-config.yaml,
// .zomra-chain.json and (when present) .config.yaml.notun: checked by the
// core first, written atomically, the running core reloaded and verified,
// every file put back on a failure. Gives the new ChainConfig with `applied`
// last (none when switching off what was already off).
Result<JsonValue, std::string> set_chain(const std::string& home, ChainSwitch target,
                                         const std::string& entry, const std::string& exit,
                                         const ChainOps& ops);

}  // namespace qorvane
