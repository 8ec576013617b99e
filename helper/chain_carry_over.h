// Chain carry-over: what a change of the node list (a node saved or deleted,
// a subscription update) must write so chain proxy stays consistent.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "helper/runtime_change.h"

namespace qorvane {

// With chain proxy on: config.yaml, .run-config.yaml, .zomra-chain.json and,
// when readable, .config.yaml.notun, rebuilt from nodes while they still hold
// the entry and the exit, switched off otherwise. Empty with chain proxy off.
// The caller writes the plan with its own files in one transaction and
// decides whether .run-config.yaml stays in it. Reads files, writes none.
Result<FilePlan, std::string> reapply_chain(const std::string& home, const JsonArray& nodes);

}  // namespace qorvane
