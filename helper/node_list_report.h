// The node list report: the names of the runtime folder's nodes in file
// order, display labels for the names that need one, the stored chain
// settings and a change stamp of the two files the list depends on.
// node-speed --list prints it; every latency round opens with it.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qorvane {

// "missing" without providers/nodes.yaml; else its inode, mtime_ns and size
// joined by ":", then ":" mtime_ns ":" size of .zomra-chain.json when it exists.
std::string node_list_fingerprint(const std::string& home);

// {fingerprint, names, labels, chain}. With chain proxy on, names ends with
// ZOMRA_CHAIN_EXIT and labels gives it "Chain proxy · ENTRY → EXIT".
// Failures carry the message in the current language.
Result<JsonValue, std::string> list_speed_nodes(const std::string& home);

}  // namespace qorvane
