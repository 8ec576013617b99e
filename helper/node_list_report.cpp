/*
 * Builds the node list report from the effective node file and the chain config. Names are listed
 * in file order, and the chain exit name and its label are added when chain proxy is on. The
 * fingerprint is made from file metadata taken after both reads, so callers can tell when either
 * file has changed since.
 */
#include "helper/node_list_report.h"

#include "base/file_io.h"
#include "base/text.h"
#include "model/chain.h"
#include "model/node_store.h"
#include "model/subscription_body.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

const TextPair kChainLabelPrefix{"链式代理 · ", "Chain proxy · "};

// std::to_string has no overload for __int128, so digits are taken lowest first and inserted at
// the front. For example, 305 builds "5", "05", "305". The do-while makes 0 give "0".
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

std::string node_list_fingerprint(const std::string& home) {
  FileStamp nodes = file_stamp(join_path(home, runtime::kEffectiveNodesFile));
  // Without the node file the stamp is "missing", whatever the chain file holds.
  if (!nodes.ok) return "missing";
  std::string fingerprint = std::to_string(nodes.inode) + ":" + decimal(nodes.mtime_ns) + ":" +
                            std::to_string(nodes.size);
  FileStamp chain = file_stamp(join_path(home, runtime::kChainConfigFile));
  // The chain file adds no inode, only mtime and size. Removing the chain file shortens the stamp,
  // so that change is detected too.
  if (chain.ok) fingerprint += ":" + decimal(chain.mtime_ns) + ":" + std::to_string(chain.size);
  return fingerprint;
}

Result<JsonValue, std::string> list_speed_nodes(const std::string& home) {
  auto nodes = load_node_file(join_path(home, runtime::kEffectiveNodesFile));
  if (!nodes) return fail(std::move(nodes).error());
  auto chain = read_chain_config(home);
  if (!chain) return fail(std::move(chain).error());

  JsonValue names = JsonValue::array();
  for (const JsonValue& node : *nodes) names.push_back(json_string(node_name(node)));
  JsonValue labels = JsonValue::object();
  if (chain_enabled(*chain)) {
    // The chain exit name goes after all the node names.
    names.push_back(json_string(kChainExitName));
    labels.set(kChainExitName,
               json_string(pick_text(kChainLabelPrefix) + text_field(*chain, "entry") + " → " +
                           text_field(*chain, "exit")));
  }

  JsonValue report = JsonValue::object();
  // Stamped after both files were read: a change after the read shows as a new stamp.
  report.set("fingerprint", json_string(node_list_fingerprint(home)));
  report.set("names", std::move(names));
  report.set("labels", std::move(labels));
  report.set("chain", std::move(chain).value());
  return report;
}

}  // namespace qorvane
