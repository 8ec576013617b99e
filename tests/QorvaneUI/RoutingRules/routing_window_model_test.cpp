// The routing rules window without widgets: texts, enabling, edits, saves
// over a store in a temporary folder, closing, the rule editor's decisions
// and every branch of the URL test's lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "QorvaneUI/RoutingRules/RoutingWindowModel.h"
#include "QorvaneUI/RoutingRules/routing_window_config.h"
#include "QorvaneUI/ui_language.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using qorvane::testing::Lang;
using qorvane::testing::TempDir;
using qorvane::testing::UseLanguage;

// The window's config, which every fixture test starts from. The assertions below expect the model
// to read its rules as four custom entries in the order suffix, domain, advanced and network, with
// China direct on, ads not blocked and the automatic proxy as fallback.
const char* const kConfig = qorvane::ui::testing::kWindowConfig;

// Builds an entry from its text alone, with the optional second member empty. Comparisons below
// use this shape for entries that were never read from a file, or that an edit rewrote and so lost
// their original line.
RoutingEntry entry(const std::string& text) {
  return RoutingEntry{text, std::nullopt};
}

// Keeps the given order, since row indices in the tests below refer to positions in this list.
std::vector<RoutingEntry> entries(std::initializer_list<const char*> texts) {
  std::vector<RoutingEntry> out;
  for (const char* text : texts) out.push_back(entry(text));
  return out;
}

// A runtime folder with config.yaml and the model over a store whose core
// check, apply and running test the test decides.
class WindowModelTest : public ::testing::Test {
 protected:
  // Runs before every fixture test, so each model opens on the shared config. A test that needs
  // another file overwrites config.yaml before calling open().
  void SetUp() override { dir.write("config.yaml", kConfig); }

  // Each call builds a fresh store over the temporary folder from three callbacks: the core check,
  // the apply step and the running query. The lambdas capture this, so setting checkError or
  // running after the store exists still changes what the next save sees.
  std::shared_ptr<RoutingStore> store() {
    return std::make_shared<RoutingStore>(
        dir.path(),
        [this](const std::string&) -> RoutingResult<void> {
          // An empty checkError lets the check pass. Any other text fails the check with exactly
          // that message, which FailedSaveKeepsTheChanges expects back as the save's alert.
          if (!checkError.empty()) return fail(RoutingError{checkError});
          return {};
        },
        [](const std::string&, const RoutingState&) -> RoutingResult<void> { return {}; },
        [this] { return running; });
  }

  // coreRunning only picks the opening status line (see OpensWithTheLoadedRulesAndTheCoreState). A
  // load error is reported through EXPECT, so the message appears in the test output.
  RoutingWindowModel open(bool coreRunning = true) {
    auto model = RoutingWindowModel::load(store(), coreRunning);
    EXPECT_TRUE(model.ok()) << model.error().message;
    return std::move(model).value();
  }

  // Runs a whole save the way the window does, the store's work in line.
  std::optional<std::string> save(RoutingWindowModel& model) {
    // An empty request means the model refused to start, either because nothing changed or because
    // a save is already running. The helper then returns "<not started>", so a refused start can
    // be told apart from a successful save's nullopt.
    auto request = model.startSave();
    if (!request) return "<not started>";
    EXPECT_TRUE(model.saving());
    EXPECT_EQ(model.status(), statusLine(RoutingStatus::saving));
    // The store's work runs inline with the request's state and the source the model holds.
    // FailedSaveKeepsTheChanges shows that a config.yaml rewritten on disk after loading makes
    // this step report a change made elsewhere.
    auto outcome = model.store().save(request->state, request->source);
    // Returns nullopt when the save succeeded, or otherwise the message the window would show in
    // its alert.
    return model.finishSave(*request, outcome);
  }

  // The runtime folder holding config.yaml and, in some tests, the backup file.
  TempDir dir;
  // Read by the store's check callback at each save. Empty lets the check pass.
  std::string checkError;
  // What the store reports as the core's running state. SavesThatSucceedReadTheFileBack uses it to
  // choose between the "applied" and the "next start" status after a successful save.
  bool running = false;
};

// Right after a successful load, the editable state equals the initial one and the source is the
// file's text byte for byte.
TEST_F(WindowModelTest, OpensWithTheLoadedRulesAndTheCoreState) {
  UseLanguage en(Lang::en);
  auto on = open(true);
  EXPECT_EQ(on.status().text, "Current rules loaded. Make changes, then click Save & Apply.");
  EXPECT_EQ(on.status().colour, ColourRole::secondaryLabel);
  EXPECT_EQ(on.state(), on.initial());
  EXPECT_EQ(on.source(), kConfig);
  EXPECT_TRUE(on.state().chinaDirect);
  EXPECT_FALSE(on.state().blockAds);
  ASSERT_EQ(on.state().entries.size(), 4u);
  EXPECT_EQ(on.testResult().text,
            "Enter a URL to see which rule it matches, which exit it uses, and whether it loads.");
  // With no selection and no change, only the inputs are enabled: no save, edit, remove, move or
  // previous-rules button.
  EXPECT_EQ(on.controls(), (RoutingControls{.inputs = true}));

  // The later UseLanguage wins while both are alive, so the next model opens in Chinese. With the
  // core off, it shows the next-start status instead of the loaded one.
  UseLanguage zh(Lang::zh);
  EXPECT_EQ(open(false).status().text, "代理未启动，保存的设置将在下次启动时生效。");

  // A config without a rules list fails to load. Only a non-empty message is required, not its
  // wording.
  dir.write("config.yaml", "mixed-port: 7890\n");
  auto broken = RoutingWindowModel::load(store(), true);
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().message.empty());
}

// Covers the count line and the custom tab label in both languages, for zero, one and several
// entries. The label puts the entry count in parentheses, which are full-width in Chinese.
TEST(RoutingWindowTexts, CountLinesAndTabLabelsInBothLanguages) {
  struct Case {
    std::vector<RoutingEntry> entries;
    std::string zh;
    std::string en;
  };
  // Which entries count as advanced: in the third case, PROCESS-NAME is advanced while IP-CIDR
  // with no-resolve stays readable, giving 1 advanced out of 3. In the fourth case, DOMAIN with
  // no-resolve and the lower-case keyword "domain" are both advanced, giving 2 out of 2.
  const Case cases[] = {
      {{},
       "0 条规则 · 代理使用菜单中的节点策略",
       "0 rules · proxy uses the node chosen in the menu"},
      {entries({"DOMAIN,a.example.com,DIRECT"}), "1 条规则 · 代理使用菜单中的节点策略",
       "1 rules · proxy uses the node chosen in the menu"},
      {entries({"DOMAIN,a.example.com,DIRECT", "PROCESS-NAME,curl,DIRECT",
                "IP-CIDR,10.0.0.0/8,REJECT,no-resolve"}),
       "3 条规则 · 1 条高级规则原样保留，可删除或调整顺序",
       "3 rules · 1 advanced rules kept as-is (can be deleted or reordered)"},
      {entries({"DOMAIN,a.example.com,DIRECT,no-resolve", "domain,b.example.com,DIRECT"}),
       "2 条规则 · 2 条高级规则原样保留，可删除或调整顺序",
       "2 rules · 2 advanced rules kept as-is (can be deleted or reordered)"},
  };
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    for (const auto& c : cases) {
      EXPECT_EQ(countLine(c.entries), lang == Lang::en ? c.en : c.zh);
      std::string n = std::to_string(c.entries.size());
      EXPECT_EQ(customTabLabel(c.entries.size()),
                lang == Lang::en ? "Custom Rules (" + n + ")" : "自定义规则（" + n + "）");
    }
  }
}

// A cell holds the target, the kind text, the policy text and a colour. Direct is green, reject is
// red, and proxy policies are blue, as are advanced rules. An advanced rule shows its whole text
// as the target.
TEST(RoutingWindowTexts, CellsOfReadableAndAdvancedRules) {
  struct Case {
    const char* text;
    RuleCell en;
    RuleCell zh;
  };
  // The fourth case uses the manual-selection group name as the policy, and the cell names it
  // "Proxy · Manual" rather than showing the raw name.
  const Case cases[] = {
      {"DOMAIN-SUFFIX,example.com,DIRECT",
       {"example.com", "Site and subdomains", "Direct", ColourRole::systemGreen},
       {"example.com", "网站及其子域名", "直连", ColourRole::systemGreen}},
      {"DOMAIN,ads.example.org,REJECT",
       {"ads.example.org", "This domain only", "Block", ColourRole::systemRed},
       {"ads.example.org", "仅此域名", "拦截", ColourRole::systemRed}},
      {"IP-CIDR,10.0.0.0/8,PROXY,no-resolve",
       {"10.0.0.0/8", "IP address / range", "Proxy · Auto", ColourRole::systemBlue},
       {"10.0.0.0/8", "IP 地址 / 网段", "代理 · 自动选择", ColourRole::systemBlue}},
      {"DOMAIN,x.example.org,手动选择",
       {"x.example.org", "This domain only", "Proxy · Manual", ColourRole::systemBlue},
       {"x.example.org", "仅此域名", "代理 · 手动选择", ColourRole::systemBlue}},
      {"PROCESS-NAME,curl,DIRECT",
       {"PROCESS-NAME,curl,DIRECT", "Advanced rule · kept as-is", "Advanced policy",
        ColourRole::systemBlue},
       {"PROCESS-NAME,curl,DIRECT", "高级规则 · 保留原格式", "高级策略", ColourRole::systemBlue}},
  };
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    for (const auto& c : cases) EXPECT_EQ(ruleCell(entry(c.text)), lang == Lang::en ? c.en : c.zh);
  }
}

// Checks the fixed strings of the window, the save button and the alerts. The inner block keeps
// English active only for its own checks.
TEST(RoutingWindowTexts, FixedTextsInBothLanguages) {
  {
    UseLanguage use(Lang::en);
    auto t = routingWindowTexts();
    EXPECT_EQ(t.windowTitle, "Qorvane · Routing Rules");
    EXPECT_EQ(t.empty, "No custom rules yet\nAdd a website to choose how it connects.");
    EXPECT_EQ(t.urlPlaceholder, "e.g. example.com or https://example.com/page");
    EXPECT_EQ(saveButtonTitle(false), "Save & Apply");
    EXPECT_EQ(saveButtonTitle(true), "Saving…");
    EXPECT_EQ(statusLine(RoutingStatus::savedApplied),
              (StatusLine{"Saved and applied. New connections use these rules.",
                          ColourRole::systemGreen}));
    EXPECT_EQ(statusLine(RoutingStatus::saveFailed).colour, ColourRole::systemRed);
    // The failure alert uses the given reason unchanged as its message and has a single
    // keep-editing button.
    EXPECT_EQ(saveFailedAlert("why"),
              (WindowAlert{"Routing rules not saved", "why", {"Keep Editing"}}));
    // The unsaved-changes alert offers two buttons, keep editing first and discard second.
    EXPECT_EQ(unsavedChangesAlert(), (WindowAlert{"You have unsaved changes",
                                                  "Keep editing and save, or discard the changes.",
                                                  {"Keep Editing", "Discard Changes"}}));
  }
  UseLanguage use(Lang::zh);
  auto t = routingWindowTexts();
  EXPECT_EQ(t.windowTitle, "Qorvane · 分流设置");
  EXPECT_EQ(t.urlPlaceholder, "例如 example.com 或 https://example.com/page");
  EXPECT_EQ(saveButtonTitle(false), "保存并应用");
  EXPECT_EQ(statusLine(RoutingStatus::unsaved).text,
            "有未保存的修改。点击「保存并应用」使设置生效。");
  EXPECT_EQ(statusLine(RoutingStatus::savedNextStart),
            (StatusLine{"已保存。代理下次启动时将使用这些规则。", ColourRole::systemGreen}));
  EXPECT_EQ(saveFailedAlert("原因"), (WindowAlert{"分流设置未保存", "原因", {"继续编辑"}}));
  EXPECT_EQ(unsavedChangesAlert(), (WindowAlert{"还有未保存的修改",
                                                "可以继续编辑并保存，或放弃本次修改。",
                                                {"继续编辑", "放弃修改"}}));
  // kDiscardChangesButton must index the discard button in this alert's button list, since the
  // window reads the user's choice through it.
  EXPECT_EQ(unsavedChangesAlert().buttons[kDiscardChangesButton], "放弃修改");
}

// The three offered fallback items are always present. A fallback policy that is none of them gets
// one more item, labelled "Existing policy · " plus the policy, at the end of the list.
TEST_F(WindowModelTest, FallbackItemsKeepAnExistingPolicy) {
  UseLanguage en(Lang::en);
  std::vector<FallbackItem> offered = {
      {"Proxy · Auto", "PROXY"}, {"Proxy · Manual", "手动选择"}, {"Direct", "DIRECT"}};
  // DIRECT is already among the offered items, so no extra item is added.
  EXPECT_EQ(initialFallbackItems("DIRECT"), offered);

  // A config made only of the MATCH line loads with no custom entries, and its REJECT fallback
  // becomes the extra fourth item, at index 3.
  dir.write("config.yaml", "rules:\n  - MATCH,REJECT\n");
  auto model = open();
  auto withExtra = offered;
  withExtra.push_back({"Existing policy · REJECT", "REJECT"});
  EXPECT_EQ(model.fallbackItems(), withExtra);
  EXPECT_EQ(model.selectedFallback(), 3u);

  // Another item and back: the extra item stays.
  model.readBasics(false, false, 2);
  // readBasics takes the China-direct flag, the block-ads flag and the index of the chosen
  // fallback item. Index 2 is the DIRECT item.
  EXPECT_EQ(model.state().fallback, "DIRECT");
  // Picking the extra item again restores REJECT. The item list does not shrink when another item
  // was chosen in between.
  model.readBasics(false, false, 3);
  EXPECT_EQ(model.state().fallback, "REJECT");
  EXPECT_EQ(model.fallbackItems(), withExtra);
  // No item chosen counts as the automatic proxy.
  model.readBasics(false, false, std::nullopt);
  // With no item chosen, the fallback becomes PROXY.
  EXPECT_EQ(model.state().fallback, "PROXY");

  // A backup with yet another policy adds its own item.
  UseLanguage zh(Lang::zh);
  // The backup file the previous-rules action reads. Its node-b fallback adds a Chinese-labelled
  // item after REJECT's item, so node-b is selected at index 4.
  dir.write(".zomra-rules-backup.yaml", "rules:\n  - MATCH,node-b\n");
  model.loadPreviousRules();
  EXPECT_EQ(model.fallbackItems().back(), (FallbackItem{"现有策略 · node-b", "node-b"}));
  EXPECT_EQ(model.selectedFallback(), 4u);
}

// The expected controls follow the row position. The first row cannot move up, the last row cannot
// move down, the advanced row 2 cannot be edited, and row 4, past the end, behaves like no
// selection.
TEST_F(WindowModelTest, EnablingFollowsSelectionSavingAndTheBackup) {
  auto model = open();
  // Entries: 0 suffix, 1 domain, 2 advanced, 3 network.
  struct Case {
    std::optional<size_t> row;
    RoutingControls expected;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {0, {.edit = true, .remove = true, .down = true}},
      {1, {.edit = true, .remove = true, .up = true, .down = true}},
      {2, {.remove = true, .up = true, .down = true}},  // advanced: no edit
      {3, {.edit = true, .remove = true, .up = true}},
      {4, {}},  // past the end
  };
  for (const auto& c : cases) {
    model.select(c.row);
    // Prints 99 when the row is empty, so each failure names its case.
    EXPECT_EQ(model.controls(), c.expected) << (c.row ? *c.row : 99);
  }

  // The basics change after opening, and the backup is written later still. Since previous is on
  // when the controls are read afterwards, the backup's presence is looked up when the controls
  // are computed.
  model.select(1);
  model.readBasics(false, false, 0);
  dir.write(".zomra-rules-backup.yaml", kConfig);
  // Any change to the state enables save and sets edited, together with the buttons the selected
  // row allows.
  RoutingControls changed{.save = true,
                          .edit = true,
                          .remove = true,
                          .up = true,
                          .down = true,
                          .previous = true,
                          .edited = true};
  EXPECT_EQ(model.controls(), changed);

  // A running save disables every input and button but keeps edited set.
  ASSERT_TRUE(model.startSave());
  RoutingControls saving{.inputs = false, .edited = true};
  EXPECT_EQ(model.controls(), saving);
  // A second start while saving returns an empty request, so only one save runs at a time.
  EXPECT_FALSE(model.startSave()) << "one save at a time";
  // While saving, add and edit requests are refused, and delete and move leave the state
  // untouched.
  EXPECT_FALSE(model.addRule());
  EXPECT_FALSE(model.editSelectedRule());
  auto before = model.state();
  model.deleteSelectedRule();
  model.moveSelectedRule(1);
  EXPECT_EQ(model.state(), before);
}

// Switching China direct off and back on restores the initial state. The status still says there
// are unsaved changes, but save and edited follow the state, so both are off and startSave
// refuses.
TEST_F(WindowModelTest, ToggleTwiceShowsUnsavedButNothingToSave) {
  UseLanguage en(Lang::en);
  auto model = open();
  model.readBasics(false, false, 0);
  EXPECT_TRUE(model.controls().save);
  model.readBasics(true, false, 0);
  EXPECT_EQ(model.state(), model.initial());
  EXPECT_EQ(model.status().text, "Unsaved changes. Click Save & Apply to make them take effect.");
  EXPECT_FALSE(model.controls().save);
  EXPECT_FALSE(model.controls().edited);
  EXPECT_FALSE(model.startSave());
  EXPECT_FALSE(model.saving());
}

// Two rules clash when kind and target match. The policy is ignored, so a REJECT rule for the
// existing direct suffix example.com is refused in both languages and nothing changes.
TEST_F(WindowModelTest, DuplicatesIgnoreThePolicyAndAnEditMayKeepItsTarget) {
  auto model = open();
  UserRule same{RuleKind::suffix, "example.com", RulePolicy::reject, false};
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    auto refused = model.submitRule(same, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              lang == Lang::en ? "A rule for this target already exists. Edit that rule instead."
                               : "这个匹配目标已有规则，请编辑现有规则。");
  }
  EXPECT_EQ(model.state(), model.initial());

  // Editing entry 0 and keeping its target is no clash; the entry loses its line.
  ASSERT_TRUE(model.submitRule(same, 0).ok());
  // The edit replaces row 0 in place with the new policy. The entry's original line is gone, which
  // is why it equals an entry built from text alone.
  EXPECT_EQ(model.state().entries[0], entry("DOMAIN-SUFFIX,example.com,REJECT"));
  // Selection stays on the edited row.
  EXPECT_EQ(model.selection(), 0u);
  // Editing entry 1 to the target of entry 0 clashes.
  EXPECT_FALSE(model.submitRule({RuleKind::suffix, "example.com", RulePolicy::direct}, 1).ok());
  // Same value, other kind: allowed, appended and selected.
  ASSERT_TRUE(
      model.submitRule({RuleKind::domain, "example.com", RulePolicy::direct}, std::nullopt).ok());
  // DOMAIN example.com does not clash with DOMAIN-SUFFIX example.com, so it is added as a fifth
  // entry.
  EXPECT_EQ(model.state().entries.size(), 5u);
  // The new entry, at index 4, becomes the selection.
  EXPECT_EQ(model.selection(), 4u);
  // An advanced entry never clashes, even with its own text's target.
  ASSERT_TRUE(model.submitRule({RuleKind::suffix, "curl", RulePolicy::direct}, std::nullopt).ok());
  // The new suffix rule for curl does not clash with the advanced PROCESS-NAME,curl entry, because
  // advanced entries take part in no clash check. Any accepted submit leaves the unsaved status.
  EXPECT_EQ(model.status(), statusLine(RoutingStatus::unsaved));
}

// addRule returns an empty request with no rule and no row. editSelectedRule returns nothing
// without a selection or on an advanced row.
TEST_F(WindowModelTest, EditorRequestsOnlyForReadableEntries) {
  auto model = open();
  EXPECT_EQ(model.addRule(), EditorRequest{});
  EXPECT_FALSE(model.editSelectedRule()) << "no selection";
  model.select(3);
  // For the readable network row, the request carries its parsed rule and its row, 3. The last
  // rule field is true because that entry ends in no-resolve.
  EXPECT_EQ(model.editSelectedRule(),
            (EditorRequest{UserRule{RuleKind::network, "10.0.0.0/8", RulePolicy::proxy, true}, 3}));
  model.select(2);
  EXPECT_FALSE(model.editSelectedRule()) << "advanced";
}

TEST_F(WindowModelTest, MovesAndDeletesAtBothEnds) {
  auto model = open();
  // The first eight characters tell the four entries apart. For example,
  // "DOMAIN,ads.example.org,REJECT" becomes "DOMAIN,a".
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : model.state().entries) out.push_back(e.text.substr(0, 8));
    return out;
  };
  model.select(0);
  // Moving the first row up changes nothing.
  model.moveSelectedRule(-1);
  EXPECT_EQ(model.state(), model.initial()) << "nothing above the first";
  // Moving down swaps rows 0 and 1, and the selection follows the moved entry to row 1.
  model.moveSelectedRule(1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"DOMAIN,a", "DOMAIN-S", "PROCESS-", "IP-CIDR,"}));
  EXPECT_EQ(model.selection(), 1u);
  model.select(3);
  // The last row cannot move down, so the selection stays and the down control is off.
  model.moveSelectedRule(1);
  EXPECT_EQ(model.selection(), 3u) << "nothing below the last";
  EXPECT_FALSE(model.controls().down);
  // Moving up swaps rows 3 and 2, so the network rule now sits before the process rule.
  model.moveSelectedRule(-1);
  EXPECT_EQ(model.selection(), 2u);
  EXPECT_EQ(texts(), (std::vector<std::string>{"DOMAIN,a", "DOMAIN-S", "IP-CIDR,", "PROCESS-"}));

  // Deleting keeps the row index; the last row's selection goes with it.
  model.deleteSelectedRule();
  // Deleting row 2, the IP-CIDR entry, keeps the selection on index 2, which now holds the process
  // rule.
  EXPECT_EQ(model.selection(), 2u);
  EXPECT_EQ(model.state().entries[2].text, "PROCESS-NAME,curl,DIRECT");
  model.deleteSelectedRule();
  // Deleting the entry at the last index clears the selection instead of moving it up.
  EXPECT_EQ(model.selection(), std::nullopt);
  EXPECT_EQ(model.state().entries.size(), 2u);
  // With nothing selected, delete does nothing.
  model.deleteSelectedRule();
  EXPECT_EQ(model.state().entries.size(), 2u) << "nothing selected, nothing deleted";
}

TEST_F(WindowModelTest, RestoreDefaultsAndABrokenOrGoodBackup) {
  UseLanguage en(Lang::en);
  auto model = open();
  // Restoring the defaults turns China direct and ad blocking on and sets the fallback to PROXY.
  // The custom entries stay as they are.
  model.restoreRecommendedBasics();
  EXPECT_TRUE(model.state().chinaDirect);
  EXPECT_TRUE(model.state().blockAds);
  EXPECT_EQ(model.state().fallback, "PROXY");
  EXPECT_EQ(model.state().entries, model.initial().entries);
  EXPECT_EQ(model.status().text,
            "Basics restored to defaults; custom rules kept. Click Save & Apply.");

  // A backup that cannot be parsed: its message in red, nothing else changes.
  dir.write(".zomra-rules-backup.yaml", "mixed-port: 1\n");
  // A backup without a rules list fails to parse. The state stays as it was, and the status turns
  // red with a non-empty message.
  auto before = model.state();
  model.loadPreviousRules();
  EXPECT_EQ(model.state(), before);
  EXPECT_EQ(model.status().colour, ColourRole::systemRed);
  EXPECT_FALSE(model.status().text.empty());
  // A folder where the file should be: the read error, in red.
  std::filesystem::remove(dir.file(".zomra-rules-backup.yaml"));
  dir.mkdir(".zomra-rules-backup.yaml");
  model.loadPreviousRules();
  EXPECT_EQ(model.status().colour, ColourRole::systemRed);
  EXPECT_NE(model.status().text.find(".zomra-rules-backup.yaml"), std::string::npos)
      << model.status().text;

  // std::filesystem::remove also deletes the now empty folder, so the name can be used for a file
  // again.
  std::filesystem::remove(dir.file(".zomra-rules-backup.yaml"));
  dir.write(".zomra-rules-backup.yaml",
            "rules:\n  - DOMAIN,old.example.com,DIRECT\n  - MATCH,DIRECT\n");
  // The good backup has no GEOSITE/GEOIP basics, so China direct and ad blocking come back off. It
  // keeps one custom entry and takes DIRECT from its MATCH line.
  model.loadPreviousRules();
  EXPECT_FALSE(model.state().chinaDirect);
  EXPECT_FALSE(model.state().blockAds);
  EXPECT_EQ(model.state().fallback, "DIRECT");
  ASSERT_EQ(model.state().entries.size(), 1u);
  EXPECT_EQ(model.status().text,
            "Loaded the rules from before the last save. Click Save & Apply to restore them.");
  // Loading the backup changes only the window's state. Nothing is written to config.yaml.
  EXPECT_EQ(dir.read("config.yaml"), kConfig) << "nothing written";
}

TEST_F(WindowModelTest, SavesThatSucceedReadTheFileBack) {
  // Runs once with the core reported running and once with it stopped. Each pass rewrites
  // config.yaml and deletes the backup, so both passes start from the same files.
  for (bool applied : {true, false}) {
    SCOPED_TRACE(applied);
    UseLanguage en(Lang::en);
    dir.write("config.yaml", kConfig);
    std::filesystem::remove(dir.file(".zomra-rules-backup.yaml"));
    running = applied;
    auto model = open();
    // An unchanged model refuses to start a save.
    EXPECT_EQ(save(model), "<not started>") << "no changes, no save";
    ASSERT_TRUE(
        model.submitRule({RuleKind::domain, "new.example.net", RulePolicy::direct}, std::nullopt)
            .ok());
    // The backup was deleted at the start of the pass, so previous is off before the save.
    EXPECT_FALSE(model.controls().previous);
    EXPECT_EQ(save(model), std::nullopt);
    EXPECT_FALSE(model.saving());
    // After success, the saved state becomes the new initial state, and the source becomes the
    // text now on disk.
    EXPECT_EQ(model.state(), model.initial());
    EXPECT_EQ(model.source(), dir.read("config.yaml"));
    // Re-read from the file: the new entry carries its line as written.
    EXPECT_EQ(model.state().entries.back().originalLine, "  - 'DOMAIN,new.example.net,DIRECT'");
    EXPECT_EQ(model.status(),
              statusLine(applied ? RoutingStatus::savedApplied : RoutingStatus::savedNextStart));
    auto c = model.controls();
    EXPECT_FALSE(c.save);
    // The successful save leaves a backup behind, so previous turns on.
    EXPECT_TRUE(c.previous) << "the backup now exists";
    EXPECT_FALSE(c.edited);
  }
}

TEST_F(WindowModelTest, FailedSaveKeepsTheChanges) {
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    dir.write("config.yaml", kConfig);
    auto model = open();
    // Restoring the defaults turns ad blocking on, which gives the save something to write.
    model.restoreRecommendedBasics();
    auto edited = model.state();
    // The store's check now fails, and its message comes back unchanged as the alert text.
    checkError = "core says no";
    auto alert = save(model);
    EXPECT_EQ(alert, "core says no");
    // The edits stay in the window, the initial state is unchanged, and save stays enabled for a
    // retry.
    EXPECT_EQ(model.state(), edited);
    EXPECT_NE(model.initial(), edited);
    EXPECT_EQ(model.status(),
              (StatusLine{lang == Lang::en ? "Save failed; your changes are still in the window."
                                           : "保存失败，修改仍保留在窗口中。",
                          ColourRole::systemRed}));
    EXPECT_TRUE(model.controls().save);

    // Changed elsewhere meanwhile: the store's message, then a save that works.
    checkError.clear();
    // An extra comment line makes config.yaml differ from the source the model loaded. The save is
    // then refused with a message about a change made elsewhere.
    dir.write("config.yaml", std::string(kConfig) + "# edited\n");
    auto elsewhere = save(model);
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_NE(elsewhere->find(lang == Lang::en ? "changed elsewhere" : "已被其他操作修改"),
              std::string::npos)
        << *elsewhere;
    // Putting the loaded text back lets the same edits save. The model's source is therefore still
    // the text it loaded, even after two failed saves.
    dir.write("config.yaml", kConfig);
    EXPECT_EQ(save(model), std::nullopt);
    EXPECT_EQ(model.state(), model.initial());
    EXPECT_TRUE(model.state().blockAds);
  }
}

// The saved text is handed over directly, and it has no rules list. finishSave still succeeds:
// both the state and the initial state take the request's state, and the source becomes the saved
// text.
TEST_F(WindowModelTest, SavedTextThatNoLongerParsesKeepsTheSavedState) {
  auto model = open();
  model.restoreRecommendedBasics();
  auto request = model.startSave();
  ASSERT_TRUE(request);
  RoutingStore::Saved saved{"not a routing config\n", true};
  EXPECT_EQ(model.finishSave(*request, saved), std::nullopt);
  EXPECT_EQ(model.state(), request->state);
  EXPECT_EQ(model.initial(), request->state);
  EXPECT_EQ(model.source(), "not a routing config\n");
}

TEST_F(WindowModelTest, CloseDecisions) {
  auto model = open();
  // An unchanged model may close. After a change it must ask first.
  EXPECT_EQ(model.confirmClose(), CloseDecision::allow);
  model.readBasics(false, true, 2);
  EXPECT_EQ(model.confirmClose(), CloseDecision::ask);
  ASSERT_TRUE(model.startSave());
  // While a save runs, closing is refused.
  EXPECT_EQ(model.confirmClose(), CloseDecision::refuse);
  // The request is built by hand from the current state and source, then finished with a failure.
  // The changes remain, so closing asks again.
  auto request = SaveRequest{model.state(), model.source()};
  model.finishSave(request, fail(RoutingError{"no"}));
  EXPECT_EQ(model.confirmClose(), CloseDecision::ask);
  // After discarding, closing is allowed without asking.
  model.discardChanges();
  EXPECT_EQ(model.confirmClose(), CloseDecision::allow);
  // A save can still start after discarding, and while it runs closing is refused again.
  ASSERT_TRUE(model.startSave());
  EXPECT_EQ(model.confirmClose(), CloseDecision::refuse) << "even after discarding";
}

// A new rule opens the editor with the first kind and the first policy chosen and an empty target.
// The kind choices pair display texts with the rule keywords.
TEST(RuleEditor, SetupForNewAndExistingRules) {
  UseLanguage en(Lang::en);
  auto fresh = ruleEditorSetup(std::nullopt);
  EXPECT_EQ(fresh.texts.windowTitle, "Add Routing Rule");
  EXPECT_EQ(fresh.texts.heading, "Add a rule");
  EXPECT_EQ(fresh.texts.confirm, "Add");
  EXPECT_EQ(fresh.kind, 0u);
  EXPECT_EQ(fresh.policy, 0u);
  EXPECT_EQ(fresh.kinds, (std::vector<EditorChoice>{{"Site and subdomains", "DOMAIN-SUFFIX"},
                                                    {"This domain only", "DOMAIN"},
                                                    {"IP address / range", "IP-CIDR"}}));
  ASSERT_EQ(fresh.policies.size(), 4u);
  // The fourth policy choice maps "Proxy · Manual" to the manual-selection group name.
  EXPECT_EQ(fresh.policies[3], (EditorChoice{"Proxy · Manual", "手动选择"}));
  EXPECT_TRUE(fresh.target.empty());
  EXPECT_FALSE(fresh.originalNoResolve);

  UseLanguage zh(Lang::zh);
  auto existing =
      ruleEditorSetup(UserRule{RuleKind::network, "10.0.0.0/8", RulePolicy::reject, true});
  EXPECT_EQ(existing.texts.windowTitle, "编辑分流规则");
  EXPECT_EQ(existing.texts.heading, "编辑这条规则");
  EXPECT_EQ(existing.texts.confirm, "完成");
  EXPECT_EQ(existing.texts.cancel, "取消");
  EXPECT_EQ(existing.kind, 2u);
  EXPECT_EQ(existing.policy, 2u);
  EXPECT_EQ(existing.target, "10.0.0.0/8");
  // The editor keeps the rule's no-resolve flag so that confirming can pass it on.
  EXPECT_TRUE(existing.originalNoResolve);
}

// A missing kind gets the same hint as the DOMAIN kind. Only the network kind has its own
// placeholder.
TEST(RuleEditor, HintsPerKind) {
  struct Case {
    std::optional<RuleKind> kind;
    RuleEditorHint en;
    RuleEditorHint zh;
  };
  const Case cases[] = {
      {RuleKind::suffix,
       {"e.g. example.com, or paste a full URL", "example.com also matches all its subdomains."},
       {"例如 example.com，也可以粘贴完整网址", "example.com 会同时匹配它的所有子域名。"}},
      {RuleKind::domain,
       {"e.g. example.com, or paste a full URL",
        "Matches only this exact domain, not its subdomains."},
       {"例如 example.com，也可以粘贴完整网址", "只匹配填写的域名，不包含其他子域名。"}},
      {std::nullopt,
       {"e.g. example.com, or paste a full URL",
        "Matches only this exact domain, not its subdomains."},
       {"例如 example.com，也可以粘贴完整网址", "只匹配填写的域名，不包含其他子域名。"}},
      {RuleKind::network,
       {"e.g. 192.168.1.0/24 or 192.168.1.10",
        "A single IP becomes a range matching only that address."},
       {"例如 192.168.1.0/24 或 192.168.1.10", "单个 IP 会自动转换为只匹配该地址的网段。"}},
  };
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    for (const auto& c : cases) EXPECT_EQ(ruleEditorHint(c.kind), lang == Lang::en ? c.en : c.zh);
  }
}

TEST(RuleEditor, NoResolveSurvivesOnlyOnNetworkRules) {
  struct Case {
    RuleKind kind;
    const char* target;
    bool original;
    std::string line;
  };
  const Case cases[] = {
      {RuleKind::network, "10.0.0.0/8", true, "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
      {RuleKind::network, "10.0.0.1", false, "IP-CIDR,10.0.0.1/32,DIRECT"},
      {RuleKind::suffix, "*.Example.com.", true, "DOMAIN-SUFFIX,example.com,DIRECT"},
      {RuleKind::domain, "https://www.example.com/x", true, "DOMAIN,www.example.com,DIRECT"},
  };
  for (const auto& c : cases) {
    auto rule = confirmedRule(c.kind, c.target, RulePolicy::direct, c.original);
    ASSERT_TRUE(rule.ok()) << rule.error().message;
    EXPECT_EQ(rule->line(), c.line);
  }
  UseLanguage en(Lang::en);
  // A /33 prefix is out of range for IPv4, so the rule is refused with the prefix-length message.
  auto bad = confirmedRule(RuleKind::network, "10.0.0.0/33", RulePolicy::direct, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Invalid prefix length: 0–32 for IPv4, 0–128 for IPv6.");
}

TEST_F(WindowModelTest, UrlTestStartsOnlyWithAUsableUrlAndTheCoreOn) {
  auto model = open();
  {
    UseLanguage en(Lang::en);
    // A blank URL is refused with a red prompt for a valid one. The ftp scheme is refused too.
    EXPECT_FALSE(model.startURLTest("  ", true));
    EXPECT_EQ(model.testResult(),
              (StatusLine{"Enter a valid URL, e.g. example.com.", ColourRole::systemRed}));
    EXPECT_FALSE(model.startURLTest("ftp://example.com", true));
    // A valid URL still needs the core running, and no test starts without it.
    EXPECT_FALSE(model.startURLTest("example.com", false));
    EXPECT_EQ(model.testResult(),
              (StatusLine{"The proxy is off. Turn it on to test.", ColourRole::systemRed}));
    EXPECT_FALSE(model.testing());
  }
  UseLanguage zh(Lang::zh);
  // A URL containing a space is invalid.
  EXPECT_FALSE(model.startURLTest("bad url", true));
  EXPECT_EQ(model.testResult().text, "请输入有效网址，例如 example.com。");
  // The URL is trimmed and given https. The pending result line, which has no explicit colour,
  // names the URL.
  auto url = model.startURLTest(" www.example.com/a ", true);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->text, "https://www.example.com/a");
  EXPECT_EQ(model.testResult(), (StatusLine{"正在经代理访问 https://www.example.com/a…"}));
  EXPECT_TRUE(model.testing());
  EXPECT_FALSE(model.controls().test);
  // While a test runs, another start is refused, and the pending line is kept.
  EXPECT_FALSE(model.startURLTest("other.example.com", true)) << "one test at a time";
  EXPECT_EQ(model.testResult().text, "正在经代理访问 https://www.example.com/a…");

  RouteTestResult result{
      .url = *url,
      .match = RouteMatch{.rule = "DomainSuffix", .payload = "example.com", .policy = "DIRECT"},
      .status = 200,
      .elapsed = 0.5};
  // Row 3 is selected before finishing. The matched DomainSuffix example.com is entry 0, so
  // finishing moves the selection to row 0 and reports that row.
  model.select(3);
  auto shown = model.finishURLTest(result);
  EXPECT_FALSE(model.testing());
  EXPECT_TRUE(model.controls().test);
  EXPECT_EQ(shown.row, 0u);
  EXPECT_EQ(model.selection(), 0u) << "the matched rule is selected";
  EXPECT_EQ(model.testResult(), shown.result);
}

// Every branch of the result lines, in both languages.
TEST(UrlTestLines, EveryBranch) {
  // Each case gives the core's match, the HTTP status or the request error, whether the window has
  // unsaved changes, the expected texts and colour, and the row to jump to, if any.
  struct Case {
    const char* name;
    std::optional<RouteMatch> match{};
    std::optional<int> status{};
    std::optional<std::string> error{};
    bool unsaved;
    std::string en;
    std::string zh;
    ColourRole colour;
    std::optional<size_t> row{};
  };
  // Builds a match. The optional node and dial error stay empty unless given.
  auto m = [](std::string rule, std::string payload, std::string policy,
              std::optional<std::string> node = {}, std::optional<std::string> dial = {}) {
    return RouteMatch{.rule = std::move(rule),
                      .payload = std::move(payload),
                      .policy = std::move(policy),
                      .node = std::move(node),
                      .dialError = std::move(dial)};
  };
  const auto G = ColourRole::systemGreen;
  const auto R = ColourRole::systemRed;
  const auto S = ColourRole::secondaryLabel;
  // Any HTTP status shows green, even 404, 503 or 301. A request error shows red. REJECT without a
  // dial error shows only the rule and exit lines, in grey. REJECT-DROP always adds a failure
  // line, even with an empty error. A dial error replaces the result line and drops the time. An
  // empty node is treated like no node. Core rule names such as DomainSuffix, IPCIDR and IPCIDR6
  // appear as rule keywords under "Custom rule", while ProcessName and a GeoSite outside the
  // basics appear raw.
  const Case cases[] = {
      {.name = "fallback",
       .match = m("Match", "", "PROXY", "node-a"),
       .status = 200,
       .unsaved = false,
       .en = "Rule: Other traffic (fallback rule)\nExit: Proxy · Auto → node-a\nResult: HTTP 200 · "
             "0.25 s",
       .zh = "规则：其他流量（兜底规则）\n出口：代理 · 自动选择 → node-a\n结果：HTTP 200 · 0.25 s",
       .colour = G},
      // The core logs geo payloads in lower case.
      {.name = "china site",
       .match = m("GeoSite", "cn", "DIRECT"),
       .status = 404,
       .unsaved = false,
       .en = "Rule: Direct for China sites · GeoSite cn\nExit: Direct\nResult: HTTP 404 · 0.25 s",
       .zh = "规则：国内网站直连 · GeoSite cn\n出口：直连\n结果：HTTP 404 · 0.25 s",
       .colour = G},
      {.name = "china address lower",
       .match = m("GeoIP", "cn", "DIRECT"),
       .status = 503,
       .unsaved = false,
       .en = "Rule: Direct for China sites · GeoIP cn\nExit: Direct\nResult: HTTP 503 · 0.25 s",
       .zh = "规则：国内网站直连 · GeoIP cn\n出口：直连\n结果：HTTP 503 · 0.25 s",
       .colour = G},
      {.name = "china address upper",
       .match = m("GeoIP", "CN", "DIRECT"),
       .status = 200,
       .unsaved = false,
       .en = "Rule: Direct for China sites · GeoIP CN\nExit: Direct\nResult: HTTP 200 · 0.25 s",
       .zh = "规则：国内网站直连 · GeoIP CN\n出口：直连\n结果：HTTP 200 · 0.25 s",
       .colour = G},
      {.name = "ads",
       .match = m("GeoSite", "CATEGORY-ADS-ALL", "REJECT"),
       .unsaved = false,
       .en = "Rule: Block common ads · GeoSite CATEGORY-ADS-ALL\nExit: Blocked (request rejected)",
       .zh = "规则：拦截常见广告 · GeoSite CATEGORY-ADS-ALL\n出口：拦截（请求被阻止）",
       .colour = S},
      {.name = "lan",
       .match = m("GeoIP", "private", "DIRECT"),
       .error = "refused",
       .unsaved = false,
       .en = "Rule: LAN and localhost · GeoIP private\nExit: Direct\nResult: request failed · "
             "refused · 0.25 s",
       .zh = "规则：局域网与本机 · GeoIP private\n出口：直连\n结果：访问失败 · refused · 0.25 s",
       .colour = R},
      {.name = "reject drop",
       .match = m("Domain", "ads.example.org", "REJECT-DROP"),
       .unsaved = false,
       .en = "Rule: Custom rule · DOMAIN ads.example.org\nExit: Blocked (request "
             "rejected)\nResult: request failed ·  · 0.25 s",
       .zh = "规则：自定义规则 · DOMAIN ads.example.org\n出口：拦截（请求被阻止）\n结果：访问失败 "
             "·  · 0.25 s",
       .colour = R,
       .row = 1},
      {.name = "chain exit and the jump",
       .match = m("DomainSuffix", "EXAMPLE.com", "手动选择", "ZOMRA_CHAIN_EXIT"),
       .status = 200,
       .unsaved = true,
       .en = "Rule: Custom rule · DOMAIN-SUFFIX EXAMPLE.com\nExit: Proxy · Manual → Chain "
             "proxy\nResult: HTTP 200 · 0.25 s\nUnsaved changes aren't included; save, then test "
             "again.",
       .zh = "规则：自定义规则 · DOMAIN-SUFFIX EXAMPLE.com\n出口：代理 · 手动选择 → "
             "链式代理\n结果：HTTP 200 · 0.25 s\n未保存的修改不参与测试，保存后再测。",
       .colour = G,
       .row = 0},
      {.name = "dial error",
       .match = m("IPCIDR", "10.0.0.0/8", "node-x", {}, "connect refused"),
       .error = "eof",
       .unsaved = false,
       .en = "Rule: Custom rule · IP-CIDR 10.0.0.0/8\nExit: node-x\nResult: node connection failed "
             "· connect refused",
       .zh = "规则：自定义规则 · IP-CIDR 10.0.0.0/8\n出口：node-x\n结果：节点连接失败 · connect "
             "refused",
       .colour = R,
       .row = 3},
      {.name = "other rule, empty node",
       .match = m("ProcessName", "", "PROXY", ""),
       .error = "timeout",
       .unsaved = false,
       .en = "Rule: ProcessName\nExit: Proxy · Auto\nResult: request failed · timeout · 0.25 s",
       .zh = "规则：ProcessName\n出口：代理 · 自动选择\n结果：访问失败 · timeout · 0.25 s",
       .colour = R},
      {.name = "keyword with payload, no entry",
       .match = m("IPCIDR6", "::1/128", "DIRECT"),
       .status = 200,
       .unsaved = false,
       .en = "Rule: Custom rule · IP-CIDR6 ::1/128\nExit: Direct\nResult: HTTP 200 · 0.25 s",
       .zh = "规则：自定义规则 · IP-CIDR6 ::1/128\n出口：直连\n结果：HTTP 200 · 0.25 s",
       .colour = G},
      {.name = "not logged, R0 and R4",
       .error = "Request timed out",
       .unsaved = true,
       .en = "The core didn't log this connection (needs log-level info or debug in "
             "config.yaml).\nResult: request failed · Request timed out · 0.25 s\n"
             "Unsaved changes aren't included; save, then test again.",
       .zh = "内核日志中没有这次连接的记录（需要 config.yaml 中 log-level 为 info 或 "
             "debug）。\n结果：访问失败 · Request timed out · 0.25 "
             "s\n未保存的修改不参与测试，保存后再测。",
       .colour = R},
      {.name = "not logged, answered",
       .status = 301,
       .unsaved = false,
       .en = "The core didn't log this connection (needs log-level info or debug in "
             "config.yaml).\nResult: HTTP 301 · 0.25 s",
       .zh = "内核日志中没有这次连接的记录（需要 config.yaml 中 log-level 为 info 或 "
             "debug）。\n结果：HTTP 301 · 0.25 s",
       .colour = G},
      {.name = "named geo rule outside the basics",
       .match = m("GeoSite", "geolocation-!cn", "PROXY"),
       .status = 200,
       .unsaved = false,
       .en = "Rule: GeoSite geolocation-!cn\nExit: Proxy · Auto\nResult: HTTP 200 · 0.25 s",
       .zh = "规则：GeoSite geolocation-!cn\n出口：代理 · 自动选择\n结果：HTTP 200 · 0.25 s",
       .colour = G},

  };
  // The same four entries as the config's custom rules, so expected rows 0 to 3 point at the
  // suffix, domain, process and network rules. EXAMPLE.com finds row 0 without regard to case,
  // while IP-CIDR6 ::1/128 finds no row.
  auto working = entries({"DOMAIN-SUFFIX,example.com,DIRECT", "DOMAIN,ads.example.org,REJECT",
                          "PROCESS-NAME,curl,DIRECT", "IP-CIDR,10.0.0.0/8,PROXY,no-resolve"});
  TypedUrl url{
      .text = "https://www.example.com", .scheme = "https", .host = "www.example.com", .rest = ""};
  for (Lang lang : {Lang::zh, Lang::en}) {
    UseLanguage use(lang);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The elapsed time is shown with two decimals, so 0.254 appears as "0.25 s".
      RouteTestResult result{url, c.match, c.status, 0.254, c.error};
      auto shown = urlTestDisplay(result, working, c.unsaved);
      // The unsaved flag only appends the "save, then test again" line. It does not change the
      // colour or the row.
      EXPECT_EQ(shown.result.text, lang == Lang::en ? c.en : c.zh);
      EXPECT_EQ(shown.result.colour, c.colour);
      EXPECT_EQ(shown.row, c.row);
    }
  }
}

TEST(UrlTestLines, RejectAgainstRejectDrop) {
  UseLanguage en(Lang::en);
  TypedUrl url{.text = "http://a.example", .scheme = "http", .host = "a.example", .rest = ""};
  RouteTestResult reject{
      .url = url,
      .match = RouteMatch{.rule = "Domain", .payload = "a.example", .policy = "REJECT"},
      .elapsed = 0.01,
      .error = "x"};
  // With no entries, no row can be found, and only the lines and colours are checked.
  auto quiet = urlTestDisplay(reject, {}, false);
  EXPECT_EQ(quiet.result, (StatusLine{"Rule: Custom rule · DOMAIN a.example\nExit: Blocked "
                                      "(request rejected)",
                                      ColourRole::secondaryLabel}));
  RouteTestResult drop = reject;
  drop.match->policy = "REJECT-DROP";
  auto loud = urlTestDisplay(drop, {}, false);
  // REJECT-DROP adds a failure line with the error and the time, 0.01 shown as "0.01 s", and turns
  // the result red.
  EXPECT_EQ(loud.result.text, quiet.result.text + "\nResult: request failed · x · 0.01 s");
  EXPECT_EQ(loud.result.colour, ColourRole::systemRed);
  // A reject with a dial error still names the failure, in grey.
  reject.match->dialError = "blocked";
  auto dial = urlTestDisplay(reject, {}, false);
  // A dial error on a REJECT shows the node failure line but keeps the grey colour.
  EXPECT_EQ(dial.result.text, quiet.result.text + "\nResult: node connection failed · blocked");
  EXPECT_EQ(dial.result.colour, ColourRole::secondaryLabel);
}

// Row 0 is a process rule and is skipped. Row 1 matches with a lower-case keyword and a mixed-case
// target, and it wins over the exact row 2 because the first match is taken.
TEST(UrlTestLines, TheJumpComparesEntriesCaselessAndTakesTheFirst) {
  auto working =
      entries({"PROCESS-NAME,x,DIRECT", "domain-suffix,Example.COM,PROXY",
               "DOMAIN-SUFFIX,example.com,DIRECT", "DOMAIN-SUFFIX,example.community,DIRECT"});
  TypedUrl url{.text = "https://example.com", .scheme = "https", .host = "example.com", .rest = ""};
  RouteTestResult result{
      .url = url,
      .match = RouteMatch{.rule = "DomainSuffix", .payload = "example.com", .policy = "PROXY"},
      .status = 200,
      .elapsed = 1};
  EXPECT_EQ(urlTestDisplay(result, working, false).row, 1u);
  // "example.comm" is not a prefix match for "example.community": the target is compared as a
  // whole field up to its comma, so no row is found.
  result.match->payload = "example.comm";
  EXPECT_EQ(urlTestDisplay(result, working, false).row, std::nullopt)
      << "the comma ends the target";
}

}  // namespace
}  // namespace qorvane::ui
