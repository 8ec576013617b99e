/*
 * Turns a new node list into a plan of file contents that keeps chain proxy consistent. It reads
 * the stored chain settings, decides whether the chain stays on, and runs apply_chain over
 * config.yaml and over the no-TUN config when that one can be read. Any read or rewrite failure
 * returns its error and no plan.
 */
#include "helper/chain_carry_over.h"

#include "base/file_io.h"
#include "model/chain.h"
#include "model/node_store.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

bool has_node_named(const JsonArray& nodes, const std::string& name) {
  for (const JsonValue& node : nodes)
    if (node_name(node) == name) return true;
  return false;
}

}  // namespace

Result<FilePlan, std::string> reapply_chain(const std::string& home, const JsonArray& nodes) {
  auto stored = read_chain_config(home);
  if (!stored) return fail(std::move(stored).error());
  // Chain proxy off gives an empty plan, so the caller writes only its own files.
  if (!chain_enabled(*stored)) return FilePlan{};

  std::string entry = text_field(*stored, "entry");
  std::string exit = text_field(*stored, "exit");
  // Without either node the chain goes off; .zomra-chain.json keeps the names.
  ChainSwitch keep = has_node_named(nodes, entry) && has_node_named(nodes, exit) ? ChainSwitch::on
                                                                                 : ChainSwitch::off;

  auto text = read_config_text(home);
  if (!text) return fail(std::move(text).error());
  auto rewrite = apply_chain(*text, nodes, *stored, keep, entry, exit);
  if (!rewrite) return fail(std::move(rewrite).error());

  FilePlan plan;
  // .run-config.yaml is built from the rewritten text before that text is moved into the
  // config.yaml entry below. In the other order it would be built from a moved-from string.
  plan[join_path(home, runtime::kRunConfigFile)] =
      run_config_text(rewrite->text, read_api_secret(home));
  plan[join_path(home, runtime::kConfigFile)] = std::move(rewrite->text);
  plan[join_path(home, runtime::kChainConfigFile)] = to_json_text(rewrite->config);
  if (auto notun = read_text_lossy(join_path(home, runtime::kNoTunConfigFile))) {
    auto notun_rewrite = apply_chain(*notun, nodes, *stored, keep, entry, exit);
    if (!notun_rewrite) return fail(std::move(notun_rewrite).error());
    plan[join_path(home, runtime::kNoTunConfigFile)] = std::move(notun_rewrite->text);
  }
  return plan;
}

}  // namespace qorvane
