// A runtime folder with a large node store, as a user with a big
// subscription has it: providers/subscription.yaml, providers/nodes.yaml
// (the subscription's nodes with the own nodes added) and custom-nodes.json.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"
#include "helper/core_control.h"
#include "model/node_store.h"
#include "support/temp_dir.h"

namespace qorvane::bench {

inline JsonValue subscription_node(int i) {
  auto text = [](std::string s) { return json_string(std::move(s)); };
  std::string n = std::to_string(i);
  JsonValue node = JsonValue::object();
  node.set("name", text("🇭🇰 香港 " + n));
  node.set("type", text("vmess"));
  node.set("server", text("hk" + n + ".example.net"));
  node.set("port", JsonValue::unsigned_integer(443));
  node.set("uuid", text("0b3b2a7e-1f1c-4c55-9d6a-1a2b3c4d5e6f"));
  node.set("alterId", JsonValue::unsigned_integer(0));
  node.set("cipher", text("auto"));
  node.set("udp", JsonValue::boolean(true));
  node.set("tls", JsonValue::boolean(true));
  node.set("servername", text("hk.example.net"));
  node.set("network", text("ws"));
  JsonValue ws = JsonValue::object();
  ws.set("path", text("/ray"));
  JsonValue headers = JsonValue::object();
  headers.set("Host", text("cdn.example.net"));
  ws.set("headers", std::move(headers));
  node.set("ws-opts", std::move(ws));
  return node;
}

inline JsonValue own_node(const std::string& name, int port) {
  JsonValue node = JsonValue::object();
  node.set("name", json_string(name));
  node.set("type", json_string("ss"));
  node.set("server", json_string("own.example.net"));
  node.set("port", JsonValue::unsigned_integer(static_cast<uint64_t>(port)));
  node.set("cipher", json_string("aes-256-gcm"));
  node.set("password", json_string("secret"));
  return node;
}

// Writes the node store into `home` (made when missing); returns the node
// list that providers/nodes.yaml holds.
inline JsonArray prepare_node_home(const std::string& home, int subscription_nodes, int own_nodes) {
  std::filesystem::create_directories(home + "/providers");
  JsonArray subscription;
  for (int i = 0; i < subscription_nodes; ++i) subscription.push_back(subscription_node(i));
  CustomNodes custom;
  for (int i = 0; i < own_nodes; ++i)
    custom.added.push_back(own_node("own " + std::to_string(i), 10000 + i));
  JsonArray nodes = merge_node_lists(subscription, custom).nodes;
  testing::write_file(home + "/providers/subscription.yaml", node_list_proxies(subscription), 0600);
  testing::write_file(home + "/providers/nodes.yaml", node_list_proxies(nodes), 0600);
  testing::write_file(home + "/custom-nodes.json", custom_nodes_text(custom), 0600);
  return nodes;
}

// The file validate_nodes hands the core for `nodes`, kept at `out` by a
// core that only copies it; the stand-in core is removed again.
inline bool capture_check_file(const std::string& home, const JsonArray& nodes, const std::string& out) {
  const std::string core = home + "/mihomo";
  testing::write_file(core, "#!/bin/sh\ncp \"$5\" \"" + out + "\"\n", 0755);
  bool ok = validate_nodes(home, nodes).ok();
  std::filesystem::remove(core);
  return ok && std::filesystem::exists(out);
}

}  // namespace qorvane::bench
