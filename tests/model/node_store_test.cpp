#include "model/node_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "model/yaml.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

using testing::TempDir;

JsonValue node(const std::string& name, const std::string& server = "h.example",
               uint64_t port = 443) {
  JsonValue n = JsonValue::object();
  n.set("name", json_string(name));
  n.set("type", json_string("ss"));
  n.set("server", json_string(server));
  n.set("port", JsonValue::unsigned_integer(port));
  n.set("cipher", json_string("aes-128-gcm"));
  n.set("password", json_string("p"));
  return n;
}

std::vector<std::string> names(const JsonArray& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(node_name(n));
  return out;
}

TEST(NodeStoreFiles, CustomNodesThatAreMissingOrAListAreEmpty) {
  TempDir dir;
  auto missing = load_custom_nodes(dir.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->added.empty());
  EXPECT_TRUE(missing->edited.empty());

  TempDir list_home;
  list_home.write("custom-nodes.json", "[1, 2]");
  auto list = load_custom_nodes(list_home.path());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->added.empty());
  EXPECT_TRUE(list->edited.empty());
}

TEST(NodeStoreFiles, CustomNodesThatStandThereButCannotBeReadFail) {
  // Read as empty, a save would write the store anew without the user's
  // nodes: whatever stands there but is no readable regular file fails.
  testing::EnvOverride en{{"QORVANE_LANG", "en"}};
  const std::function<void(const TempDir&)> hostile[] = {
      [](const TempDir& d) { d.mkdir("custom-nodes.json"); },
      [](const TempDir& d) { ASSERT_EQ(::mkfifo(d.file("custom-nodes.json").c_str(), 0600), 0); },
      [](const TempDir& d) {
        ASSERT_EQ(::symlink("/dev/zero", d.file("custom-nodes.json").c_str()), 0);
      },
  };
  for (const auto& make : hostile) {
    TempDir dir;
    make(dir);
    auto loaded = load_custom_nodes(dir.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, "Could not read the node file.");
    EXPECT_TRUE(loaded.error().unreadable);
  }
}

TEST(NodeStoreFiles, CustomNodesSkipNonMappingsAndFailOnDamage) {
  TempDir dir;
  dir.write(
      "custom-nodes.json",
      R"({"added":[{"name":"A","type":"ss"},"text",{"name":"B","type":"ss"}],"edited":{"S":5}})");
  auto custom = load_custom_nodes(dir.path());
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(names(custom->added), (std::vector<std::string>{"A", "B"}));
  ASSERT_NE(custom->edited.get("S"), nullptr);  // kept as is, ignored when merging

  dir.write("custom-nodes.json", "{\"added\": [");
  setenv("QORVANE_LANG", "en", 1);
  auto damaged = load_custom_nodes(dir.path());
  unsetenv("QORVANE_LANG");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message,
            "The subscription YAML is malformed or contains unsupported objects.");
  EXPECT_FALSE(damaged.error().unreadable);
}

TEST(NodeStoreFiles, SubscriptionListComesFromTheFirstProviderFileThatExists) {
  TempDir dir;
  auto none = load_subscription_nodes(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  dir.write("providers/nodes.yaml", node_list_proxies(JsonArray{node("N1")}));
  auto only_effective = load_subscription_nodes(dir.path());
  ASSERT_TRUE(only_effective.ok());
  EXPECT_EQ(names(*only_effective), std::vector<std::string>{"N1"});

  dir.write("providers/subscription.yaml", "proxies: []\n");
  auto empty_subscription = load_subscription_nodes(dir.path());
  ASSERT_TRUE(empty_subscription.ok());
  EXPECT_TRUE(empty_subscription->empty());  // the second file is not looked at

  // One that stands there but cannot be read is not passed over for the
  // second; a link to nothing is no file.
  testing::EnvOverride en{{"QORVANE_LANG", "en"}};
  const std::string first = dir.file("providers/subscription.yaml");
  const struct {
    const char* what;
    std::function<void()> make;
  } unreadable[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0); }},
      {"link to itself", [&] { ASSERT_EQ(::symlink(first.c_str(), first.c_str()), 0); }},
      {"folder", [&] { dir.mkdir("providers/subscription.yaml"); }},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(first);
    c.make();
    auto refused = load_subscription_nodes(dir.path());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Could not read the node file.");
  }
  std::filesystem::remove_all(first);
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), first.c_str()), 0);
  auto dangling = load_subscription_nodes(dir.path());
  ASSERT_TRUE(dangling.ok());
  EXPECT_EQ(names(*dangling), std::vector<std::string>{"N1"});
}

TEST(NodeStoreFiles, NodeListAndCustomNodesTextsReadBack) {
  JsonArray nodes{node("HK \"1\""), node("JP: 2")};
  std::string text = node_list_proxies(nodes);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 11), "proxies:\n  ");
  auto back = parse_yaml(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->get("proxies"), JsonValue(nodes));
  EXPECT_EQ(node_list_proxies({}), "proxies: []\n");

  CustomNodes custom;
  custom.added.push_back(node("A"));
  custom.edited.insert("S", node("S2"));
  EXPECT_EQ(custom_nodes_text(CustomNodes{}), R"({"added":[],"edited":{}})");
  std::string json = custom_nodes_text(custom);
  EXPECT_EQ(json.substr(0, 10), R"({"added":[)");
  EXPECT_NE(json.back(), '\n');
}

TEST(NodeStoreFiles, ExtendedNodeListTextIsTheWholeListsText) {
  JsonValue nested = node("N");
  JsonValue opts = JsonValue::object();
  opts.set("path", json_string("/ray"));
  nested.set("ws-opts", opts);
  nested.set("alpn", JsonValue(JsonArray{json_string("h2")}));
  const JsonArray none, one{node("A")}, two{node("B \"2\""), nested};
  struct Case {
    const char* name;
    const JsonArray& first;
    const JsonArray& more;
  } cases[] = {
      {"both empty", none, none}, {"first empty", none, two}, {"more empty", two, none},
      {"one and two", one, two},  {"two and one", two, one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonArray whole = c.first;
    whole.insert(whole.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(extend_node_list_proxies(node_list_proxies(c.first), c.more),
              node_list_proxies(whole));
  }
}

struct Store {
  JsonArray subscription;
  CustomNodes custom;
};

TEST(NodeStoreMerge, EditsStayInPlaceAddedFollowAndDuplicatesAreDropped) {
  Store s;
  s.subscription = {node("A"), node("S"), node("C")};
  s.custom.added = {node("X"), node("S"), node("X", "other")};
  s.custom.edited.insert("A", node("B"));
  s.custom.edited.insert("C", json_string("not a mapping"));
  MergedNodes merged = merge_node_lists(s.subscription, s.custom);
  EXPECT_EQ(names(merged.nodes), (std::vector<std::string>{"B", "S", "C", "X"}));
  EXPECT_EQ(merged.dropped, (std::vector<std::string>{"S", "X"}));
  EXPECT_EQ(merged.edits, 1u);                                    // C's entry is not a mapping
  EXPECT_EQ(*merged.nodes[3].get_string("server"), "h.example");  // the first X wins
}

TEST(NodeStoreMerge, NodesWithoutNamesCountAsTheEmptyName) {
  JsonValue nameless = node("x");
  nameless.mutable_object().remove("name");
  JsonValue numbered = node("x");
  numbered.set("name", JsonValue::unsigned_integer(7));
  MergedNodes merged = merge_node_lists({nameless, numbered}, CustomNodes{});
  EXPECT_EQ(merged.nodes.size(), 1u);
  EXPECT_EQ(merged.dropped, std::vector<std::string>{""});
}

TEST(NodeStoreOrigin, OriginsAndKeys) {
  Store s;
  s.subscription = {node("A"), node("S"), node("D")};
  s.custom.added = {node("S")};
  s.custom.edited.insert("A", node("B"));
  s.custom.edited.insert("D", JsonValue::unsigned_integer(1));
  s.custom.edited.insert("Gone", node("Ghost"));

  struct Case {
    std::string name, origin, key;
  } cases[] = {
      {"S", "added", "S"},         // added nodes are searched first
      {"B", "edited", "A"},        // the key is the subscription node's own name
      {"D", "subscription", "D"},  // a non-mapping edit is ignored
  };
  for (const auto& c : cases) {
    auto found = find_node_origin(s.custom, s.subscription, c.name);
    ASSERT_TRUE(found.ok()) << c.name;
    EXPECT_EQ(found->origin, c.origin) << c.name;
    EXPECT_EQ(found->key, c.key) << c.name;
  }
  for (const char* missing : {"A", "Ghost", "Gone", ""}) {
    setenv("QORVANE_LANG", "en", 1);
    auto found = find_node_origin(s.custom, s.subscription, missing);
    unsetenv("QORVANE_LANG");
    ASSERT_FALSE(found.ok()) << missing;
    EXPECT_EQ(found.error(), "The node no longer exists. Reopen Node Management.");
  }
  auto zh = find_node_origin(s.custom, s.subscription, "nope");
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "节点已不存在，请重新打开节点管理。");
}

TEST(NodeStoreSave, NewAddedAndEditedNodes) {
  Store s;
  s.subscription = {node("A"), node("S")};
  s.custom.added = {node("X"), node("X", "second")};

  ASSERT_TRUE(record_saved_node(s.custom, s.subscription, "", node("N")).ok());
  EXPECT_EQ(names(s.custom.added), (std::vector<std::string>{"X", "X", "N"}));

  // Every added node of that name is replaced in place.
  ASSERT_TRUE(record_saved_node(s.custom, s.subscription, "X", node("Y")).ok());
  EXPECT_EQ(names(s.custom.added), (std::vector<std::string>{"Y", "Y", "N"}));

  ASSERT_TRUE(record_saved_node(s.custom, s.subscription, "A", node("A2", "new")).ok());
  ASSERT_NE(s.custom.edited.get("A"), nullptr);
  EXPECT_EQ(node_name(*s.custom.edited.get("A")), "A2");

  // Saved again under its new name: the edit is replaced, keyed by the subscription name.
  ASSERT_TRUE(record_saved_node(s.custom, s.subscription, "A2", node("A3")).ok());
  EXPECT_EQ(s.custom.edited.size(), 1u);
  EXPECT_EQ(node_name(*s.custom.edited.get("A")), "A3");

  EXPECT_FALSE(record_saved_node(s.custom, s.subscription, "missing", node("Z")).ok());
}

TEST(NodeStoreSave, SavingTheSubscriptionVersionRemovesTheEdit) {
  Store s;
  s.subscription = {node("A")};
  s.custom.edited.insert("A", node("A", "changed"));
  // Same content with the keys in another order.
  JsonValue reordered = JsonValue::object();
  const JsonObject& original = s.subscription[0].as_object();
  for (size_t i = original.size(); i-- > 0;)
    reordered.set(original.entries()[i].first, original.entries()[i].second);
  ASSERT_TRUE(record_saved_node(s.custom, s.subscription, "A", reordered).ok());
  EXPECT_TRUE(s.custom.edited.empty());
}

// An edited entry is keyed by the subscription node's name, and the YAML
// reader takes keys of at most 1,024 characters: a longer key in its written
// JSON form (quotes and escapes counted) is refused before anything changes,
// so custom-nodes.json always reads back.
TEST(NodeStoreSave, EditedKeysMustReadBack) {
  auto times = [](const std::string& part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    const char* label;
    std::string name;
    bool fits;
  };
  const Case cases[] = {
      {"1,022 letters", times("a", 1022), true},
      {"1,023 letters", times("a", 1023), false},
      {"1,022 Chinese characters", times("中", 1022), true},
      {"1,023 Chinese characters", times("中", 1023), false},
      {"1,022 emoji, four bytes each", times("\xF0\x9F\x98\x80", 1022), true},
      {"511 line feeds, two characters each", times("\n", 511), true},
      {"511 line feeds and a letter", times("\n", 511) + "a", false},
      {"170 control characters, six each, and two letters", times("\x01", 170) + "ab", true},
      {"170 control characters and three letters", times("\x01", 170) + "abc", false},
      {"511 quotes", times("\"", 511), true},
      {"341 line separators, six each", times("\xE2\x80\xA8", 341), false},
  };
  TempDir home("qorvane-store");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::EnvOverride lang({{"QORVANE_LANG", "en"}});
    Store s;
    s.subscription = {node(c.name)};
    s.custom.added = {node("X")};
    std::string before = custom_nodes_text(s.custom);
    auto saved = record_saved_node(s.custom, s.subscription, c.name, node("renamed"));
    if (!c.fits) {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), "This subscription node's name is too long to save changes to it.");
      EXPECT_EQ(custom_nodes_text(s.custom), before);
      lang.set("QORVANE_LANG", "zh");
      EXPECT_EQ(record_saved_node(s.custom, s.subscription, c.name, node("renamed")).error(),
                "这个订阅节点的名称太长，无法保存对它的修改。");
      // Saving the subscription's own version stores no key and still works.
      ASSERT_TRUE(record_saved_node(s.custom, s.subscription, c.name, node(c.name)).ok());
      EXPECT_TRUE(s.custom.edited.empty());
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error();
    home.write("custom-nodes.json", custom_nodes_text(s.custom));
    auto back = load_custom_nodes(home.path());
    ASSERT_TRUE(back.ok()) << back.error().message;
    ASSERT_NE(back->edited.get(c.name), nullptr);
    EXPECT_EQ(node_name(*back->edited.get(c.name)), "renamed");
  }
  // Added nodes keep their names as values: no limit there.
  Store s;
  std::string long_name(5000, 'n');
  ASSERT_TRUE(record_saved_node(s.custom, s.subscription, "", node(long_name)).ok());
  home.write("custom-nodes.json", custom_nodes_text(s.custom));
  auto back = load_custom_nodes(home.path());
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(names(back->added), std::vector<std::string>{long_name});
}

TEST(NodeStoreDelete, OriginsDecideWhatDeleteDoes) {
  Store s;
  s.subscription = {node("A"), node("S")};
  s.custom.added = {node("X"), node("X", "2"), node("K")};
  s.custom.edited.insert("A", node("B"));

  auto added = forget_node(s.custom, s.subscription, "X");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(*added, "added");
  EXPECT_EQ(names(s.custom.added), std::vector<std::string>{"K"});

  auto edited = forget_node(s.custom, s.subscription, "B");
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(*edited, "edited");
  EXPECT_TRUE(s.custom.edited.empty());
  EXPECT_EQ(names(merge_node_lists(s.subscription, s.custom).nodes),
            (std::vector<std::string>{"A", "S", "K"}));  // A returns

  setenv("QORVANE_LANG", "en", 1);
  auto subscription = forget_node(s.custom, s.subscription, "S");
  unsetenv("QORVANE_LANG");
  ASSERT_FALSE(subscription.ok());
  EXPECT_EQ(subscription.error(),
            "Subscription nodes cannot be deleted; they return when the subscription updates.");
}

TEST(NodeStoreDelete, StaleEditsSurviveChanges) {
  Store s;
  s.subscription = {node("A")};
  s.custom.edited.insert("Old", node("Renamed"));
  s.custom.added = {node("K")};
  ASSERT_TRUE(forget_node(s.custom, s.subscription, "K").ok());
  ASSERT_NE(s.custom.edited.get("Old"), nullptr);
  EXPECT_EQ(names(merge_node_lists(s.subscription, s.custom).nodes), std::vector<std::string>{"A"});
}

TEST(NodeStoreOrigin, OnePassAgreesWithTheSearch) {
  Store s;
  s.subscription = {node("A"), node("S"), node("D"), node("E"), node("A")};
  s.custom.added = {node("S"), node("X"), node("X", "other")};
  s.custom.edited.insert("A", node("B"));
  s.custom.edited.insert("D", JsonValue::unsigned_integer(1));
  s.custom.edited.insert("E", node("X"));
  s.custom.edited.insert("Gone", node("Ghost"));
  auto origins = find_node_origins(s.custom, s.subscription);
  for (const char* name : {"S", "B", "D", "X", "A", "Ghost", "Gone", "E", ""}) {
    auto searched = find_node_origin(s.custom, s.subscription, name);
    auto found = origins.find(name);
    ASSERT_EQ(found != origins.end(), searched.ok()) << name;
    if (!searched.ok()) continue;
    EXPECT_EQ(found->second.origin, searched->origin) << name;
    EXPECT_EQ(found->second.key, searched->key) << name;
  }
}

}  // namespace
}  // namespace qorvane
