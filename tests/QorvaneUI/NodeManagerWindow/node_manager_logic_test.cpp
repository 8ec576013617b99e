/*
 * Drives NodeManagerLogic through FakeView, ScriptedJobs and a scripted alert presenter. Each
 * queued helper job is answered by hand, so tests can check the order of jobs, their words and
 * inputs, and what the view shows after each reply. Opening runs a status job that lists nodes,
 * then a get job that reads the picked node. Save, delete and restore fire onSaved and reload the
 * list to select the result. Mode switches and link or QR imports each run a parse job. Tests also
 * cover stale and failed replies and texts in both English and Chinese.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QorvaneUI/NodeManagerWindow/NodeManagerLogic.h"
#include "QorvaneUI/NodeManagerWindow/node_manager_fakes.h"
#include "QorvaneUI/ui_language.h"
#include "desktop/testing/RecordingDesktop.h"

namespace qorvane::ui {
namespace {

using fakes::FakeView;
using fakes::ScriptedJobs;
using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;
using Words = std::vector<std::string>;

// Three nodes, one for each origin that changes the origin line and the remove button: added,
// subscription and edited.
const char* kList =
    R"({"nodes":[{"name":"HK 01","origin":"added"},{"name":"JP 02","origin":"subscription"},)"
    R"({"name":"SG 03","origin":"edited"}]})";
// A full vless node with nested ws-opts, used to check that the form's node is sent with its keys
// sorted.
const char* kHkNode =
    R"({"name":"HK 01","origin":"added","node":{"name":"HK 01","type":"vless","server":"hk.example",)"
    R"("port":443,"uuid":"u-1","tls":true,"network":"ws","ws-opts":{"path":"/ray"}},"config":"name: HK 01\n"})";

class NodeManagerLogicTest : public ::testing::Test {
 protected:
  // The QR reader records each image path and returns whatever qrMessages holds at that moment.
  void make(std::optional<std::string> preferred = std::nullopt) {
    NodeManagerLogic::Services services;
    services.view = &view;
    services.alerts = &alerts;
    services.startJob = jobs.starter();
    services.readQrCodes = [this](const std::string& path) {
      qrPaths.push_back(path);
      return qrMessages;
    };
    logic = std::make_unique<NodeManagerLogic>(std::move(services), std::move(preferred));
    logic->onSaved = [this] { ++saved; };
    logic->start();
  }

  // The window opened on the three-node list with `name` picked and read.
  void openOn(const std::string& name) {
    // Passing the name as the preferred one makes the list reply start its read at once.
    make(name);
    jobs.ok(kList);
    ASSERT_EQ(jobs.next().words, (Words{"get", "--name", name}));
    // Any node other than HK 01 is answered with a minimal trojan node.
    jobs.ok(name == "HK 01" ? kHkNode
                            : R"({"name":")" + name + R"(","node":{"name":")" + name +
                                  R"(","type":"trojan","server":"t","port":1},"config":"c\n"})");
  }

  FakeView view;
  ScriptedJobs jobs;
  desktop::testing::ScriptedAlertPresenter alerts;
  std::vector<std::string> qrPaths;
  std::vector<std::string> qrMessages;
  std::unique_ptr<NodeManagerLogic> logic;
  int saved = 0;
};

// ---- node list ----

TEST_F(NodeManagerLogicTest, FirstListFillsThePickerAndReadsThePreferredNode) {
  UseLanguage en(Lang::en);
  make("JP 02");
  ASSERT_EQ(jobs.pending.size(), 1u);
  // The list job is a status call with no input, a 10 second limit and utility quality; the view
  // stays busy until it answers.
  EXPECT_EQ(jobs.next().words, Words{"status"});
  EXPECT_FALSE(jobs.next().input);
  EXPECT_EQ(jobs.next().limit, 10);
  EXPECT_EQ(jobs.next().quality, JobQuality::utility);
  EXPECT_TRUE(view.busy);

  jobs.ok(kList);
  EXPECT_FALSE(view.busy);
  // The nodes follow the new-node entry and separator in list order, so JP 02 is at index 3.
  EXPECT_EQ(view.pickerTitles(), (Words{"+ New Node", "---", "HK 01", "JP 02", "SG 03"}));
  EXPECT_FALSE(view.picker[0].name);
  EXPECT_EQ(view.picker[3].name, "JP 02");
  EXPECT_EQ(view.selectedNodeName(), "JP 02");
  // The preferred name is consumed once it has been selected.
  EXPECT_FALSE(logic->preferred());
  EXPECT_EQ(logic->origins().at("SG 03"), "edited");
  // The picked node is read without the busy state; its form starts empty.
  EXPECT_EQ(
      view.origin,
      "From the subscription. Saving keeps your edited version in place of the subscription's.");
  // A subscription node has nothing to delete, so the remove button is hidden.
  EXPECT_FALSE(view.removeVisible);
  ASSERT_EQ(jobs.pending.size(), 1u);
  EXPECT_EQ(jobs.next().words, (Words{"get", "--name", "JP 02"}));
  EXPECT_EQ(jobs.next().limit, 10);
  EXPECT_EQ(jobs.next().quality, JobQuality::utility);
  // Busy went on for the list and off again; the read that follows leaves it alone.
  EXPECT_EQ(view.busyChanges, (std::vector<bool>{true, false}));
  // Before the read answers, the form is cleared to an empty object and the source to empty text,
  // so the values of another node never show.
  EXPECT_EQ(view.filled.back(), JsonValue::object());
  EXPECT_EQ(view.source, "");
  EXPECT_EQ(view.lastStatus().text, "");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::progress);

  jobs.ok(
      R"({"name":"JP 02","origin":"subscription","node":{"name":"JP 02","type":"ss"},"config":"name: JP 02\n"})");
  EXPECT_EQ(*view.filled.back().get_string("type"), "ss");
  // formBase holds the same node the form was filled with.
  EXPECT_EQ(logic->formBase(), view.filled.back());
  EXPECT_EQ(view.source, "name: JP 02\n");
  EXPECT_EQ(view.statuses.size(), 1u);  // a read never touches the status line
}

TEST_F(NodeManagerLogicTest, EmptyListShowsTheNewNodeForm) {
  UseLanguage zh(Lang::zh);
  make();
  jobs.ok(R"({"nodes":[]})");
  EXPECT_EQ(view.pickerTitles(), (Words{"＋ 新建节点", "---"}));
  EXPECT_EQ(view.selected, 0);
  // With no nodes, the new-node entry stays selected and the form gets newNodeDefaults with focus;
  // no read starts.
  EXPECT_EQ(view.filled.back(), newNodeDefaults());
  EXPECT_EQ(view.focused, 1);
  EXPECT_TRUE(jobs.pending.empty());
  EXPECT_EQ(view.origin, "新节点保存后加入「选择节点」列表。");
  EXPECT_FALSE(view.removeVisible);
  EXPECT_EQ(view.lastStatus().text, "还没有节点，可填写表单或粘贴节点链接新建。");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::progress);
}

TEST_F(NodeManagerLogicTest, FailedListKeepsEverythingAndThePreferredName) {
  UseLanguage en(Lang::en);
  make("SG 03");
  // Nothing is picked yet, so there is nothing to delete.
  EXPECT_FALSE(view.removeVisible);
  jobs.fail(R"({"error":"custom-nodes.json is damaged."})");
  // A failed list leaves the picker untouched and keeps the preferred name for the next good list.
  EXPECT_EQ(view.pickerFills, 0);
  // The helper's error text is shown as it stands.
  EXPECT_EQ(view.lastStatus().text, "custom-nodes.json is damaged.");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::failure);
  EXPECT_EQ(logic->preferred(), "SG 03");
  EXPECT_FALSE(view.removeVisible);

  // Replies that are not a usable list give the action's own text.
  const char* broken[] = {"",
                          "Could not run: No such file or directory",
                          R"(["nodes"])",
                          R"({"nodes":{}})",
                          R"({"nodes":[{"name":"a"},3]})",
                          R"({"error":7})"};
  // Each reply has exit status 0 but is no usable list: it is empty, plain text, an array, a list
  // whose nodes is not an array, a list with a non-object entry, or a non-text error. All of them
  // give the generic text.
  for (const char* output : broken) {
    logic->reloadNodes(std::nullopt, std::nullopt);
    jobs.ok(output);
    EXPECT_EQ(view.lastStatus().text, "Could not read nodes.") << output;
    EXPECT_EQ(view.lastStatus().tone, StatusTone::failure);
    EXPECT_FALSE(view.removeVisible) << output;
  }
  // A list with exit status 1 is a failure too.
  logic->reloadNodes(std::nullopt, std::nullopt);
  // Exit status 1 fails even with a valid list.
  jobs.fail(kList);
  EXPECT_EQ(view.pickerFills, 0);
  EXPECT_EQ(logic->preferred(), "SG 03");

  logic->reloadNodes(std::nullopt, std::nullopt);
  jobs.ok(kList);
  // The preferred name survived the failures and is used by the first good list.
  EXPECT_EQ(view.selectedNodeName(), "SG 03");
  EXPECT_FALSE(logic->preferred());
  // SG 03 is edited, so the button restores rather than deletes, and it is shown.
  EXPECT_EQ(view.removeTitle, "Restore Subscription Version");
  EXPECT_TRUE(view.removeVisible);
}

TEST_F(NodeManagerLogicTest, PreferredNameNotListedIsForgotten) {
  make("Gone");
  jobs.ok(kList);
  // An unlisted preferred name is dropped, so a later list that does contain it does not select
  // it.
  EXPECT_EQ(view.selected, 0);
  EXPECT_FALSE(logic->preferred());
  EXPECT_TRUE(jobs.pending.empty());
  logic->reloadNodes(std::nullopt, std::nullopt);
  jobs.ok(R"({"nodes":[{"name":"Gone","origin":"added"}]})");
  EXPECT_EQ(view.selected, 0);
}

TEST_F(NodeManagerLogicTest, EntriesWithoutATextNameOrOrigin) {
  UseLanguage en(Lang::en);
  make("B");
  jobs.ok(
      R"({"nodes":[{"name":7,"origin":"added"},{"origin":"added"},{"name":"A","origin":"added"},)"
      R"({"name":"B","origin":null},{"name":"","origin":"weird"}]})");
  // Entries without a text name are skipped. An empty name, and a name with a null origin, are
  // still listed.
  EXPECT_EQ(view.pickerTitles(), (Words{"+ New Node", "---", "A", "B", ""}));
  EXPECT_EQ(view.selectedNodeName(), "B");
  // A null origin is not recorded, so B gets the new-node origin line and a hidden remove button.
  EXPECT_EQ(logic->origins().count("B"), 0u);
  EXPECT_EQ(view.origin, "A new node joins the Select Node list once saved.");
  EXPECT_FALSE(view.removeVisible);
  // The read still runs: B is a node.
  EXPECT_EQ(jobs.next().words, (Words{"get", "--name", "B"}));
}

TEST_F(NodeManagerLogicTest, OriginLineAndRemoveButtonByOrigin) {
  struct Case {
    std::optional<std::string> origin;
    std::string zh, en, button;
    bool visible;
  };
  // An unknown origin gets no line but a visible Delete button. With no origin the button is still
  // titled Delete Node but is hidden.
  const Case cases[] = {
      {.origin = std::nullopt,
       .zh = "新节点保存后加入「选择节点」列表。",
       .en = "A new node joins the Select Node list once saved.",
       .button = "Delete Node",
       .visible = false},
      {.origin = "subscription",
       .zh = "来自订阅。保存后作为自定义版本覆盖订阅中的同名节点。",
       .en = "From the subscription. Saving keeps your edited version in place of the "
             "subscription's.",
       .button = "Delete Node",
       .visible = false},
      {.origin = "edited",
       .zh = "订阅节点（已编辑）。可恢复为订阅版本。",
       .en = "Subscription node (edited). Can be restored to the subscription version.",
       .button = "Restore Subscription Version",
       .visible = true},
      {.origin = "added",
       .zh = "手工添加的节点。",
       .en = "Manually added node.",
       .button = "Delete Node",
       .visible = true},
      {.origin = "imported", .zh = "", .en = "", .button = "Delete Node", .visible = true},

  };
  make();
  jobs.ok(R"({"nodes":[]})");
  for (const Case& c : cases) {
    {
      UseLanguage zh(Lang::zh);
      EXPECT_EQ(originText(c.origin), c.zh);
    }
    UseLanguage en(Lang::en);
    EXPECT_EQ(originText(c.origin), c.en);
    std::string list = c.origin ? R"({"nodes":[{"name":"N","origin":")" + *c.origin + R"("}]})"
                                : R"({"nodes":[{"name":"N"}]})";
    // reloadNodes with a name selects that name from the list that follows.
    logic->reloadNodes("N", std::nullopt);
    jobs.ok(list);
    EXPECT_EQ(view.origin, c.en);
    EXPECT_EQ(view.removeTitle, c.button);
    EXPECT_EQ(view.removeVisible, c.visible) << c.en;
    // The read started for N is discarded, so the next case begins with no job pending.
    jobs.pending.clear();
  }
}

// ---- reading a node ----

TEST_F(NodeManagerLogicTest, StaleReadIsDropped) {
  make("HK 01");
  jobs.ok(kList);
  // The user picks JP 02 before HK 01 arrives, then the new-node item.
  view.selectPickerIndex(3);
  logic->pick();
  ASSERT_EQ(jobs.pending.size(), 2u);
  size_t fills = view.filled.size();
  // HK 01 is no longer selected, so its answer changes neither the form nor the source.
  jobs.ok(kHkNode);  // HK 01: no longer selected
  EXPECT_EQ(view.filled.size(), fills);
  EXPECT_EQ(view.source, "");
  view.selectPickerIndex(0);
  logic->pick();
  fills = view.filled.size();
  // The JP 02 read arrives after the new-node entry was picked, so the defaults stay.
  jobs.ok(R"({"node":{"name":"JP 02"},"config":"x"})");
  EXPECT_EQ(view.filled.size(), fills);
  EXPECT_EQ(view.filled.back(), newNodeDefaults());
  // A failed stale read shows nothing either.
  size_t statuses = view.statuses.size();
  // Picking index 2 (HK 01) and then 4 (SG 03) leaves two reads pending. The failure answers the
  // older one, which is no longer selected.
  view.selectPickerIndex(2);
  logic->pick();
  view.selectPickerIndex(4);
  logic->pick();
  jobs.fail(R"({"error":"gone"})");
  EXPECT_EQ(view.statuses.size(), statuses);
}

TEST_F(NodeManagerLogicTest, FailedReadLeavesTheFormEmpty) {
  UseLanguage en(Lang::en);
  make("HK 01");
  jobs.ok(kList);
  jobs.fail(R"({"error":"The node no longer exists. Reopen Node Management."})");
  EXPECT_EQ(view.lastStatus().text, "The node no longer exists. Reopen Node Management.");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::failure);
  // The form keeps the empty object it was cleared to before the read.
  EXPECT_EQ(view.filled.back(), JsonValue::object());
  logic->pick();
  // A node that is not an object fails the read.
  jobs.ok(R"({"node":"not an object"})");
  EXPECT_EQ(view.lastStatus().text, "Could not read the node.");
  logic->pick();
  // A non-text config still fills the form but leaves the source empty.
  jobs.ok(R"({"node":{"name":"HK 01"},"config":5})");
  EXPECT_EQ(view.source, "");
  EXPECT_EQ(*view.filled.back().get_string("name"), "HK 01");
}

// ---- mode switch ----

TEST_F(NodeManagerLogicTest, FormToSourceSendsTheFormNodeSorted) {
  openOn("HK 01");
  // Row 2 is the port. The typed text is trimmed and sent as the number 8443.
  view.typed[2] = " 8443 ";
  view.segment = 1;  // the user clicked Source
  logic->switchMode();
  ASSERT_EQ(jobs.pending.size(), 1u);
  EXPECT_EQ(jobs.next().words, Words{"parse"});
  EXPECT_EQ(jobs.next().limit, 10);
  EXPECT_EQ(jobs.next().quality, JobQuality::userInitiated);
  // Keys come out sorted. The form's rows replace the read node's values, and the node's other
  // fields, such as ws-opts, are carried over.
  EXPECT_EQ(
      jobs.next().input,
      R"({"name":"HK 01","network":"ws","port":8443,"server":"hk.example","tls":true,"type":"vless",)"
      R"("uuid":"u-1","ws-opts":{"path":"/ray"}})");
  EXPECT_TRUE(view.busy);
  // The view does not switch until the helper has converted the text.
  EXPECT_EQ(view.modeApplied, 0);
  jobs.ok(R"({"node":{"name":"HK 01"},"config":"name: HK 01\nport: 8443\n"})");
  EXPECT_FALSE(view.busy);
  EXPECT_EQ(view.source, "name: HK 01\nport: 8443\n");
  // applyMode runs once, after the source text is set.
  EXPECT_EQ(view.modeApplied, 1);
  EXPECT_EQ(view.storedMode, 1);
  EXPECT_EQ(view.lastStatus().text, "");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::progress);
}

TEST_F(NodeManagerLogicTest, RejectedConversionPutsTheSegmentBack) {
  UseLanguage en(Lang::en);
  openOn("HK 01");
  view.segment = 1;
  logic->switchMode();
  jobs.fail(R"({"error":"Enter a real proxy node."})");
  // A failed conversion puts the segment back to Form and leaves the mode unapplied.
  EXPECT_EQ(view.segment, 0);
  EXPECT_EQ(view.segmentPutBack, 1);
  EXPECT_EQ(view.modeApplied, 0);
  EXPECT_EQ(view.lastStatus().text, "Enter a real proxy node.");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::failure);

  // Source to Form with text the helper cannot read; an object without "node" is no better.
  view.segment = 1;
  view.storedMode = 1;
  view.source = "garbage";
  view.segment = 0;
  logic->switchMode();
  EXPECT_EQ(jobs.next().input, "garbage");
  // An object without node is a failure too, and it puts the segment back to Source.
  jobs.ok(R"({"config":"x"})");
  EXPECT_EQ(view.segment, 1);
  EXPECT_EQ(view.storedMode, 1);
  EXPECT_EQ(view.lastStatus().text, "Could not convert the node config.");
}

TEST_F(NodeManagerLogicTest, SourceToFormWithAnEmptyNodeShowsTheDefaults) {
  openOn("HK 01");
  view.segment = 0;
  view.source = "";
  logic->switchMode();
  EXPECT_EQ(jobs.next().input, "");
  jobs.ok(R"({"node":{},"config":""})");
  // An empty node from the helper is replaced by newNodeDefaults in both the form and formBase.
  EXPECT_EQ(view.filled.back(), newNodeDefaults());
  EXPECT_EQ(logic->formBase(), newNodeDefaults());
  EXPECT_EQ(view.modeApplied, 1);
  view.source = "name: x";
  logic->switchMode();
  jobs.ok(R"({"node":{"name":"x","type":"hysteria","password":"p"},"config":"name: x\n"})");
  // The type the helper returns is filled into the form as it stands.
  EXPECT_EQ(*view.filled.back().get_string("type"), "hysteria");
}

// ---- save ----

TEST_F(NodeManagerLogicTest, SavingANewNodePassesAnEmptyName) {
  UseLanguage en(Lang::en);
  make();
  jobs.ok(R"({"nodes":[]})");
  // Rows 0 and 1 are the name and the server; every other field comes from newNodeDefaults.
  view.typed[0] = "New";
  view.typed[1] = "n.example";
  logic->apply();
  ASSERT_EQ(jobs.pending.size(), 1u);
  // A new node is saved under an empty name, with a 60 second limit.
  EXPECT_EQ(jobs.next().words, (Words{"save", "--name", ""}));
  EXPECT_EQ(jobs.next().limit, 60);
  EXPECT_EQ(jobs.next().quality, JobQuality::userInitiated);
  EXPECT_EQ(
      jobs.next().input,
      R"({"name":"New","network":"tcp","port":443,"server":"n.example","tls":true,"type":"vless","udp":true})");
  EXPECT_EQ(view.lastStatus().text, "Checking and applying the node…");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::progress);
  EXPECT_TRUE(view.busy);

  // applied false gives the next-start wording. saved counts onSaved before the list reply comes
  // in.
  jobs.ok(R"({"name":"New","applied":false})");
  EXPECT_EQ(saved, 1);
  // onSaved, then the list again (busy), which selects the saved node.
  EXPECT_TRUE(view.busy);
  EXPECT_EQ(jobs.next().words, Words{"status"});
  jobs.ok(R"({"nodes":[{"name":"New","origin":"added"}]})");
  // The reloaded list selects the name from the save reply and starts reading it.
  EXPECT_EQ(view.selectedNodeName(), "New");
  EXPECT_EQ(view.lastStatus().text, "Saved. Takes effect next time the proxy starts.");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::success);
  EXPECT_EQ(jobs.next().words, (Words{"get", "--name", "New"}));
}

TEST_F(NodeManagerLogicTest, RenameSelectsTheReturnedNameInSourceMode) {
  openOn("HK 01");
  view.segment = 1;
  view.source = "name: HK Renamed\ntype: vless\n";
  logic->apply();
  // In Source mode the source text is sent as it stands, under the old name.
  EXPECT_EQ(jobs.next().words, (Words{"save", "--name", "HK 01"}));
  EXPECT_EQ(jobs.next().input, "name: HK Renamed\ntype: vless\n");
  jobs.ok(R"({"name":"HK Renamed","applied":true})");
  jobs.ok(
      R"({"nodes":[{"name":"HK Renamed","origin":"added"},{"name":"JP 02","origin":"subscription"}]})");
  // The selection follows the name the save returned, not the old one.
  EXPECT_EQ(view.selectedNodeName(), "HK Renamed");
}

TEST_F(NodeManagerLogicTest, AppliedSuffixInBothLanguages) {
  struct Case {
    std::string reply;
    std::string en, zh;
  };
  // Only the JSON value true counts as applied; a string, a number or a missing key all read as
  // not applied.
  const Case cases[] = {
      {R"({"name":"N","applied":true})", "Saved. Applied; new connections use the updated nodes.",
       "已保存。已即时生效，新连接使用更新后的节点。"},
      {R"({"name":"N","applied":false})", "Saved. Takes effect next time the proxy starts.",
       "已保存。下次启动代理时生效。"},
      {R"({"name":"N"})", "Saved. Takes effect next time the proxy starts.",
       "已保存。下次启动代理时生效。"},
      {R"({"name":"N","applied":"true"})", "Saved. Takes effect next time the proxy starts.",
       "已保存。下次启动代理时生效。"},
      {R"({"name":"N","applied":1})", "Saved. Takes effect next time the proxy starts.",
       "已保存。下次启动代理时生效。"},
  };
  make();
  jobs.ok(R"({"nodes":[]})");
  for (const Case& c : cases) {
    for (Lang lang : {Lang::en, Lang::zh}) {
      UseLanguage use(lang);
      logic->apply();
      jobs.ok(c.reply);
      jobs.ok(R"({"nodes":[{"name":"N","origin":"added"}]})");
      // Each save's follow-up read of N is dropped, so the next round starts with no job pending.
      jobs.pending.clear();
      EXPECT_EQ(view.lastStatus().text, lang == Lang::en ? c.en : c.zh) << c.reply;
    }
  }
}

TEST_F(NodeManagerLogicTest, FailedSaveKeepsTheInput) {
  UseLanguage en(Lang::en);
  openOn("HK 01");
  view.typed[1] = "typed.example";
  size_t fills = view.filled.size();
  logic->apply();
  jobs.fail(R"({"error":"A node named \"JP 02\" already exists. Choose another name."})");
  EXPECT_EQ(saved, 0);
  EXPECT_FALSE(view.busy);
  EXPECT_TRUE(jobs.pending.empty());
  // Nothing is refilled: the typed row stays as it was and no reload starts.
  EXPECT_EQ(view.filled.size(), fills);
  EXPECT_EQ(view.typed[1], "typed.example");
  EXPECT_EQ(view.lastStatus().text, "A node named \"JP 02\" already exists. Choose another name.");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::failure);
  // Exit 0 without a text name is no save either.
  logic->apply();
  // Exit status 0 with no text name in the reply still fails.
  jobs.ok(R"({"applied":true})");
  EXPECT_EQ(view.lastStatus().text, "Save failed. Check the node config.");
  EXPECT_EQ(saved, 0);
}

// ---- delete and restore ----

TEST_F(NodeManagerLogicTest, DeleteAsksFirstAndReloadsWithoutAName) {
  UseLanguage en(Lang::en);
  openOn("HK 01");
  // Index 1 is the second button, Cancel.
  alerts.answer(1);  // Cancel
  logic->deleteNode();
  ASSERT_EQ(alerts.shown().size(), 1u);
  const desktop::Alert question = alerts.shown()[0];
  EXPECT_EQ(question.message, "Delete node “HK 01”?");
  EXPECT_EQ(question.informative, "");
  EXPECT_EQ(question.buttons, (Words{"Delete", "Cancel"}));
  EXPECT_EQ(question.cancelButton, 1u);
  EXPECT_FALSE(question.field);
  // Cancelling starts no job.
  EXPECT_TRUE(jobs.pending.empty());
  EXPECT_FALSE(view.busy);

  logic->deleteNode();
  // A delete has no input and a 60 second limit.
  EXPECT_EQ(jobs.next().words, (Words{"delete", "--name", "HK 01"}));
  EXPECT_FALSE(jobs.next().input);
  EXPECT_EQ(jobs.next().limit, 60);
  EXPECT_EQ(jobs.next().quality, JobQuality::userInitiated);
  EXPECT_TRUE(view.busy);
  jobs.ok(R"({"name":"HK 01","origin":"added","applied":true})");
  EXPECT_EQ(saved, 1);
  jobs.ok(R"({"nodes":[{"name":"JP 02","origin":"subscription"}]})");
  // The deleted name is gone from the list, so the new-node entry is selected.
  EXPECT_EQ(view.selected, 0);
  // The reply for this added node gives the Deleted wording, and applied true adds the applied
  // suffix.
  EXPECT_EQ(view.lastStatus().text, "Deleted. Applied; new connections use the updated nodes.");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::success);
}

TEST_F(NodeManagerLogicTest, RestoringAnEditedNodeKeepsItSelected) {
  {
    UseLanguage zh(Lang::zh);
    openOn("SG 03");
    // For an edited node the same action asks to restore rather than delete.
    logic->deleteNode();
    EXPECT_EQ(alerts.shown().back().message, "恢复「SG 03」的订阅版本？");
    EXPECT_EQ(alerts.shown().back().buttons, (Words{"恢复", "取消"}));
    jobs.ok(R"({"name":"SG 03","origin":"edited","applied":false})");
    jobs.ok(R"({"nodes":[{"name":"SG 03","origin":"subscription"}]})");
    // The restored node keeps its name, so it stays selected and now shows as a subscription node.
    EXPECT_EQ(view.selectedNodeName(), "SG 03");
    EXPECT_EQ(view.lastStatus().text, "已恢复订阅版本。下次启动代理时生效。");
    EXPECT_EQ(view.origin, "来自订阅。保存后作为自定义版本覆盖订阅中的同名节点。");
    EXPECT_FALSE(view.removeVisible);
  }
  UseLanguage en(Lang::en);
  // With no applied value, withAppliedSuffix takes the next-start wording.
  EXPECT_EQ(withAppliedSuffix(std::nullopt, "Restored the subscription version."),
            "Restored the subscription version. Takes effect next time the proxy starts.");
}

TEST_F(NodeManagerLogicTest, DeleteWithoutANameOrWithAFailure) {
  UseLanguage en(Lang::en);
  make();
  jobs.ok(R"({"nodes":[]})");
  // The new-node entry has no name, so no question is asked and no job starts.
  logic->deleteNode();
  EXPECT_TRUE(alerts.shown().empty());
  EXPECT_TRUE(jobs.pending.empty());

  logic->reloadNodes("JP 02", std::nullopt);
  jobs.ok(kList);
  // Drops the read of JP 02.
  jobs.pending.clear();
  logic->deleteNode();
  jobs.fail(
      R"({"error":"Subscription nodes cannot be deleted; they return when the subscription updates."})");
  EXPECT_EQ(view.lastStatus().text,
            "Subscription nodes cannot be deleted; they return when the subscription updates.");
  EXPECT_EQ(saved, 0);
  logic->deleteNode();
  // Status -2 with plain text carries no object, so the generic text shows.
  jobs.answer(-2, "Command timed out");
  EXPECT_EQ(view.lastStatus().text, "The operation failed.");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::failure);
  EXPECT_TRUE(jobs.pending.empty());
}

// ---- imports ----

TEST_F(NodeManagerLogicTest, LinkDialogIsPrefilledWithTheLinkAlone) {
  UseLanguage en(Lang::en);
  make();
  jobs.ok(R"({"nodes":[]})");
  // Only the link line is taken from the clipboard, with its blanks trimmed.
  alerts.setClipboard("Here is my node:\n  vless://id@v.example:443#V  \nthanks");
  alerts.answer(1);  // Cancel
  logic->importLink();
  ASSERT_EQ(alerts.shown().size(), 1u);
  const desktop::Alert q = alerts.shown()[0];
  EXPECT_EQ(q.message, "Add Node from Link");
  EXPECT_EQ(q.informative, "Paste a vless:// vmess:// ss:// trojan:// share link.");
  EXPECT_EQ(q.buttons, (Words{"Import", "Cancel"}));
  EXPECT_EQ(q.cancelButton, 1u);
  ASSERT_TRUE(q.field);
  EXPECT_EQ(q.field->placeholder, "vless://…");
  EXPECT_EQ(q.field->width, 420);
  EXPECT_EQ(q.field->text, "vless://id@v.example:443#V");
  EXPECT_TRUE(jobs.pending.empty());

  // A subscription address, no clipboard at all and an empty clipboard all leave the field empty.
  for (std::optional<std::string> clipboard :
       {std::optional<std::string>("https://sub.example/api"), std::optional<std::string>(),
        std::optional<std::string>("")}) {
    alerts.setClipboard(clipboard);
    alerts.answer(1);
    logic->importLink();
    EXPECT_EQ(alerts.shown().back().field->text, "");
  }
  {
    UseLanguage zh(Lang::zh);
    alerts.answer(1);
    logic->importLink();
    EXPECT_EQ(alerts.shown().back().message, "从链接添加节点");
    EXPECT_EQ(alerts.shown().back().informative,
              "粘贴 vless:// vmess:// ss:// trojan:// 分享链接。");
    EXPECT_EQ(alerts.shown().back().buttons, (Words{"导入", "取消"}));
    EXPECT_EQ(alerts.shown().back().field->placeholder, "vless://…");
  }
  EXPECT_TRUE(jobs.pending.empty());
  // Import with the pre-filled link as it stands.
  {
    alerts.setClipboard("notes\n trojan://p@t:1\nthere");
    logic->importLink();
    EXPECT_EQ(jobs.next().input, "trojan://p@t:1");
  }
}

TEST_F(NodeManagerLogicTest, ImportedLinkFillsANewNodeInBlue) {
  UseLanguage en(Lang::en);
  openOn("HK 01");
  alerts.answer(0, "  TROJAN://pw@t.example:443#T1 ");
  logic->importLink();
  ASSERT_EQ(jobs.pending.size(), 1u);
  EXPECT_EQ(jobs.next().words, Words{"parse"});
  // The link is trimmed, but its capitalised scheme is kept.
  EXPECT_EQ(jobs.next().input, "TROJAN://pw@t.example:443#T1");
  EXPECT_EQ(jobs.next().limit, 10);
  EXPECT_EQ(jobs.next().quality, JobQuality::userInitiated);
  EXPECT_TRUE(view.busy);
  jobs.ok(
      R"({"node":{"name":"T1","type":"trojan","server":"t.example","port":443,"password":"pw"},)"
      R"("config":"name: T1\ntype: trojan\n"})");
  EXPECT_FALSE(view.busy);
  // A parsed link becomes a new node: the picker goes to the new-node entry and the remove button
  // is hidden.
  EXPECT_EQ(view.selected, 0);
  EXPECT_EQ(view.origin, "A new node joins the Select Node list once saved.");
  EXPECT_FALSE(view.removeVisible);
  EXPECT_EQ(*view.filled.back().get_string("name"), "T1");
  EXPECT_EQ(view.source, "name: T1\ntype: trojan\n");
  EXPECT_EQ(view.lastStatus().text,
            "Read node “T1” from the link. Review it, then click Save & Apply.");
  // The pending tone is used, not success, because nothing is saved yet.
  EXPECT_EQ(view.lastStatus().tone, StatusTone::pending);
  EXPECT_TRUE(jobs.pending.empty());
  // Save & Apply now saves it as a new node.
  logic->apply();
  EXPECT_EQ(jobs.next().words, (Words{"save", "--name", ""}));
}

TEST_F(NodeManagerLogicTest, ParsedLinkWithoutConfigOrNameAndParseFailures) {
  make();
  jobs.ok(R"({"nodes":[]})");
  {
    UseLanguage zh(Lang::zh);
    // The second argument names where the text came from, for use in the status line.
    logic->importNodeText({"ss://x"}, "二维码");
    jobs.ok(R"({"node":{"type":"ss","name":5}})");
    // Without a text config, the source shows the imported text; a non-text name shows as empty in
    // the status.
    EXPECT_EQ(view.source, "ss://x");
    EXPECT_EQ(view.lastStatus().text, "已从二维码读取节点「」，检查后点击「保存并应用」。");
  }
  UseLanguage en(Lang::en);
  // An empty node, a node that is not an object, and output that is not JSON all fail the parse.
  const char* failures[] = {R"({"node":{}})", R"({"node":[1]})", "not json"};
  for (const char* output : failures) {
    logic->importNodeText({"vmess://x"}, "link");
    jobs.ok(output);
    EXPECT_EQ(view.lastStatus().text, "Could not parse the node link.") << output;
    EXPECT_EQ(view.lastStatus().tone, StatusTone::failure);
  }
  logic->importNodeText({"vless://broken"}, "link");
  jobs.fail(R"({"error":"The node link is malformed."})");
  EXPECT_EQ(view.lastStatus().text, "The node link is malformed.");
}

TEST_F(NodeManagerLogicTest, WhatTheTextHoldsDecidesTheImport) {
  UseLanguage en(Lang::en);
  make();
  jobs.ok(R"({"nodes":[]})");
  // The text is classified before any job starts, so a subscription address or an unsupported text
  // is rejected at once.
  logic->importNodeText({"https://sub.example/api"}, "link");
  EXPECT_EQ(view.lastStatus().text,
            "This is a subscription URL. Use it in Nodes & Subscription → Edit Subscription URL.");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::failure);
  logic->importNodeText({"hysteria2://x@h:1"}, "link");
  EXPECT_EQ(view.lastStatus().text, "No supported node link found (vless/vmess/ss/trojan).");
  EXPECT_TRUE(jobs.pending.empty());
  EXPECT_FALSE(view.busy);
  UseLanguage zh(Lang::zh);
  logic->importNodeText({"https://sub.example/api"}, "链接");
  EXPECT_EQ(view.lastStatus().text, "这是订阅地址，请在「节点与订阅 → 修改订阅地址」中使用。");
  logic->importNodeText({"words"}, "链接");
  EXPECT_EQ(view.lastStatus().text, "未找到支持的节点链接（vless/vmess/ss/trojan）。");
}

TEST_F(NodeManagerLogicTest, QrImport) {
  UseLanguage en(Lang::en);
  make();
  jobs.ok(R"({"nodes":[]})");
  logic->importQRCode();  // cancelled chooser
  EXPECT_EQ(alerts.imageMessages(), Words{"Choose an image containing a node QR code"});
  EXPECT_TRUE(qrPaths.empty());
  // A cancelled chooser reads no image and adds no status.
  EXPECT_EQ(view.statuses.size(), 1u);

  alerts.chooseNext("/pictures/code.png");
  logic->importQRCode();
  // qrMessages is empty, so no code is found.
  EXPECT_EQ(qrPaths, Words{"/pictures/code.png"});
  EXPECT_EQ(view.lastStatus().text, "No QR code found in the image. Try a clearer image.");
  EXPECT_EQ(view.lastStatus().tone, StatusTone::failure);

  // A picture of a subscription address starts no job.
  qrMessages = {"https://sub.example/api"};
  alerts.chooseNext("/pictures/address.png");
  logic->importQRCode();
  EXPECT_EQ(view.lastStatus().text,
            "This is a subscription URL. Use it in Nodes & Subscription → Edit Subscription URL.");
  EXPECT_TRUE(jobs.pending.empty());

  // With several messages read from the image, the first supported link is used and the address is
  // skipped.
  qrMessages = {"https://sub.example/api", "vmess://abc"};
  alerts.chooseNext("/pictures/two.png");
  logic->importQRCode();
  EXPECT_EQ(jobs.next().input, "vmess://abc");
  jobs.ok(R"({"node":{"name":"V","type":"vmess"},"config":"name: V\n"})");
  EXPECT_EQ(view.lastStatus().text,
            "Read node “V” from the QR code. Review it, then click Save & Apply.");
  {
    UseLanguage zh(Lang::zh);
    // No image is queued this time, so only the prompt text is checked.
    logic->importQRCode();
    EXPECT_EQ(alerts.imageMessages().back(), "选择包含节点二维码的图片");
  }
}

}  // namespace
}  // namespace qorvane::ui
