/*
 * Turns the routing window's state into texts, colours and enabled flags, and carries out its
 * actions without touching any widget. The free functions build localized strings through L and
 * decide which description fits a rule, an exit or a test result. RoutingWindowModel keeps a
 * working state_ beside the saved baseline initial_, and unsaved() is simply their difference.
 * Each editing action sets a status, then calls refresh() so the fallback pop-up has an item for
 * the current fallback and the selection stays in range. Saving and URL testing each run in two
 * steps, startSave/finishSave and startURLTest/finishURLTest, guarded by saving_ and testing_.
 */
#include "QorvaneUI/RoutingRules/RoutingWindowModel.h"

#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include "QorvaneUI/RoutingRules/RoutingDocument.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "base/unicode.h"

namespace qorvane::ui {

namespace {

std::string example(std::string_view head, std::string_view tail) {
  std::string text(head);
  text += kExampleDomain;
  text += tail;
  return text;
}

// Built on the first call and kept for the rest of the process; the URL field's placeholder reuses
// it.
const std::string& exampleUrl() {
  static const std::string url = example("https://", "/page");
  return url;
}

// Payloads as the core logs them may differ in case from the configuration
// ("GeoIP(cn)" for "GEOIP,CN").
bool startsWithAsciiCaseless(std::string_view text, std::string_view head) {
  // The size check comes first, so substr never cuts a text shorter than head, and such a text
  // never matches.
  return text.size() >= head.size() && ascii_equal_caseless(text.substr(0, head.size()), head);
}

// Seconds with two decimals, a space and "s"; always a "." whatever the
// process locale says.
std::string seconds(double value) {
  // std::to_chars with fixed format and precision 2 does not use the locale, so 1.5 becomes "1.50
  // s".
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  // A value too long for the 64-byte buffer, such as a huge number, shows "? s" instead.
  if (error != std::errc()) return "? s";
  return std::string(buffer, end) + " s";
}

// Picks the friendliest wording in order: the Match fallback, then the known presets (cn for
// GeoSite or GeoIP, category-ads-all for GeoSite only, private for either), then any rule
// RouteTester names a keyword for, and last the core's own rule name.
std::string ruleLine(const RouteMatch& match) {
  const std::string& n = match.rule;
  const std::string& p = match.payload;
  bool geo = n == "GeoSite" || n == "GeoIP";
  std::string text = L("规则：", "Rule: ");
  if (n == "Match") return text + L("其他流量（兜底规则）", "Other traffic (fallback rule)");
  if (geo && ascii_equal_caseless(p, "cn"))
    return text + L("国内网站直连", "Direct for China sites") + " · " + n + " " + p;
  if (n == "GeoSite" && ascii_equal_caseless(p, "category-ads-all"))
    return text + L("拦截常见广告", "Block common ads") + " · GeoSite " + p;
  if (geo && ascii_equal_caseless(p, "private"))
    return text + L("局域网与本机", "LAN and localhost") + " · " + n + " " + p;
  // When RouteTester gives a keyword for the match, it is shown as a custom rule with that keyword
  // and the payload.
  if (auto keyword = RouteTester::ruleTypeName(match))
    return text + L("自定义规则 · ", "Custom rule · ") + *keyword + " " + p;
  text += n;
  // With an empty payload the rule name is shown alone, without a trailing space.
  if (!p.empty()) text += " " + p;
  return text;
}

// DIRECT and both REJECT forms get fixed wording. Any other policy shows its title when
// rulePolicyFromRaw knows it, else the raw name, followed by the node when the match names a
// non-empty one.
std::string exitLine(const RouteMatch& match) {
  const std::string& q = match.policy;
  std::string text = L("出口：", "Exit: ");
  if (q == "DIRECT") return text + L("直连", "Direct");
  if (q == "REJECT" || q == "REJECT-DROP")
    return text + L("拦截（请求被阻止）", "Blocked (request rejected)");
  auto policy = rulePolicyFromRaw(q);
  text += policy ? title(*policy) : q;
  if (match.node && !match.node->empty()) {
    text += " → ";
    // The node name ZOMRA_CHAIN_EXIT is shown as the chain-proxy label instead of verbatim.
    text += *match.node == "ZOMRA_CHAIN_EXIT" ? L("链式代理", "Chain proxy") : *match.node;
  }
  return text;
}

// The first working entry that the matched custom rule reads as.
std::optional<size_t> matchedEntry(const RouteMatch& match,
                                   const std::vector<RoutingEntry>& entries) {
  auto keyword = RouteTester::ruleTypeName(match);
  if (!keyword) return std::nullopt;
  // Rebuilds the entry prefix the match corresponds to: keyword K and payload example.com give
  // "K,example.com,". The trailing comma keeps an entry for example.com.cn from matching
  // example.com.
  std::string head = *keyword + "," + match.payload + ",";
  for (size_t i = 0; i < entries.size(); ++i)
    if (startsWithAsciiCaseless(entries[i].text, head)) return i;
  return std::nullopt;
}

}  // namespace

RoutingWindowTexts routingWindowTexts() {
  RoutingWindowTexts t;
  t.windowTitle = L("Qorvane · 分流设置", "Qorvane · Routing Rules");
  t.heading = L("分流设置", "Routing Rules");
  t.subheading = L("为每个网站，选择合适的连接方式。", "Choose how each website connects.");
  t.basicsTab = L("基础分流", "Basics");
  t.customTab = L("自定义规则", "Custom Rules");
  t.china = L("国内网站直连", "Direct for China sites");
  t.chinaNote = L("国内网站与国内 IP 不经过代理。", "China sites and IPs bypass the proxy.");
  t.ads = L("拦截常见广告", "Block common ads");
  t.adsNote = L("通过广告域名规则拦截常见广告。", "Block common ads using ad-domain rules.");
  t.fallbackLabel = L("其他流量", "Other traffic");
  t.basicsNote = L("局域网与本机始终直连，NAS 和本地服务可正常访问。",
                   "LAN and localhost always connect directly, so NAS and local services keep "
                   "working.");
  t.customNote = L("从上到下匹配，优先于基础分流；局域网直连除外。",
                   "Matched top to bottom, before the basics (LAN direct always wins).");
  t.addRule = L("添加规则…", "Add Rule…");
  t.edit = L("编辑", "Edit");
  t.remove = L("删除", "Delete");
  t.up = L("上移", "Move Up");
  t.down = L("下移", "Move Down");
  t.targetColumn = L("匹配目标", "Match");
  t.policyColumn = L("连接方式", "Policy");
  t.empty = L("还没有自定义规则\n添加一个网站，为它单独选择连接方式。",
              "No custom rules yet\nAdd a website to choose how it connects.");
  t.urlTestHeading = L("地址测试", "URL Test");
  std::string domain(kExampleDomain);
  t.urlPlaceholder =
      L("例如 " + domain + " 或 " + exampleUrl(), "e.g. " + domain + " or " + exampleUrl());
  t.test = L("测试", "Test");
  t.testResultStart = L("输入网址，查看它命中哪条规则、经由哪个出口，以及能否访问。",
                        "Enter a URL to see which rule it matches, which exit it uses, and "
                        "whether it loads.");
  t.restoreDefaults = L("恢复推荐", "Restore Defaults");
  t.restorePrevious = L("还原上次", "Restore Previous");
  t.close = L("关闭", "Close");
  return t;
}

std::string saveButtonTitle(bool saving) {
  return saving ? L("保存中…", "Saving…") : L("保存并应用", "Save & Apply");
}

StatusLine statusLine(RoutingStatus status) {
  switch (status) {
    case RoutingStatus::loaded:
      return {L("已读取当前规则。修改后点击保存并应用。",
                "Current rules loaded. Make changes, then click Save & Apply.")};
    case RoutingStatus::loadedCoreOff:
      return {L("代理未启动，保存的设置将在下次启动时生效。",
                "The proxy is off; saved settings apply next time it starts.")};
    case RoutingStatus::unsaved:
      return {L("有未保存的修改。点击「保存并应用」使设置生效。",
                "Unsaved changes. Click Save & Apply to make them take effect.")};
    case RoutingStatus::defaultsRestored:
      return {L("已恢复基础推荐设置，自定义规则保留。点击保存并应用。",
                "Basics restored to defaults; custom rules kept. Click Save & Apply.")};
    case RoutingStatus::previousLoaded:
      return {L("已载入上次保存前的规则。点击保存并应用完成还原。",
                "Loaded the rules from before the last save. Click Save & Apply to restore "
                "them.")};
    case RoutingStatus::saving:
      return {L("正在检查并保存规则…", "Checking and saving rules…")};
    case RoutingStatus::savedApplied:
      return {L("已保存并生效。新连接将使用这些规则。",
                "Saved and applied. New connections use these rules."),
              ColourRole::systemGreen};
    case RoutingStatus::savedNextStart:
      return {L("已保存。代理下次启动时将使用这些规则。",
                "Saved. The proxy uses these rules next time it starts."),
              ColourRole::systemGreen};
    case RoutingStatus::saveFailed:
      return {
          L("保存失败，修改仍保留在窗口中。", "Save failed; your changes are still in the window."),
          ColourRole::systemRed};
  }
  // Reached only for a value outside the enumerators. It gives an empty text in StatusLine's
  // default secondaryLabel colour, the same colour the uncoloured statuses above use.
  return {};
}

// Keeps the raw fallback as the item's policy, so selectedFallback() and refresh() compare the
// same string the state holds.
FallbackItem extraFallbackItem(std::string_view fallback) {
  return {L("现有策略 · ", "Existing policy · ") + std::string(fallback), std::string(fallback)};
}

// The three standard items always come first in this order. The extra item is appended only when
// fallback equals none of their raw values, so any other name gives four items.
std::vector<FallbackItem> initialFallbackItems(std::string_view fallback) {
  std::vector<FallbackItem> items;
  for (RulePolicy policy : {RulePolicy::proxy, RulePolicy::manual, RulePolicy::direct})
    items.push_back({title(policy), std::string(rawValue(policy))});
  bool offered = false;
  for (const auto& item : items) offered = offered || item.policy == fallback;
  if (!offered) items.push_back(extraFallbackItem(fallback));
  return items;
}

// Entries UserRule cannot parse count as advanced. When there are any, their note replaces the
// node-policy note, e.g. 5 entries with 2 unreadable give "5 rules · 2 advanced rules kept as-is
// …".
std::string countLine(const std::vector<RoutingEntry>& entries) {
  size_t advanced = 0;
  for (const auto& entry : entries)
    if (!UserRule::fromRuleText(entry.text)) ++advanced;
  std::string n = std::to_string(entries.size());
  std::string text = L(n + " 条规则", n + " rules");
  if (advanced > 0) {
    std::string w = std::to_string(advanced);
    return text + L(" · " + w + " 条高级规则原样保留，可删除或调整顺序",
                    " · " + w + " advanced rules kept as-is (can be deleted or reordered)");
  }
  return text + L(" · 代理使用菜单中的节点策略", " · proxy uses the node chosen in the menu");
}

std::string customTabLabel(size_t count) {
  std::string n = std::to_string(count);
  return L("自定义规则（" + n + "）", "Custom Rules (" + n + ")");
}

// An unreadable entry shows its whole text with the blue advanced labels. A readable one is green
// for direct, red for reject and blue for any other policy.
RuleCell ruleCell(const RoutingEntry& entry) {
  auto rule = UserRule::fromRuleText(entry.text);
  if (!rule)
    return {entry.text, L("高级规则 · 保留原格式", "Advanced rule · kept as-is"),
            L("高级策略", "Advanced policy"), ColourRole::systemBlue};
  ColourRole colour = ColourRole::systemBlue;
  if (rule->policy == RulePolicy::direct) colour = ColourRole::systemGreen;
  if (rule->policy == RulePolicy::reject) colour = ColourRole::systemRed;
  return {rule->value, title(rule->kind), title(rule->policy), colour};
}

URLTestDisplay urlTestDisplay(const RouteTestResult& result,
                              const std::vector<RoutingEntry>& entries, bool unsaved) {
  std::vector<std::string> lines;
  URLTestDisplay display;
  const RouteMatch* match = result.match ? &*result.match : nullptr;
  // Only the exact REJECT policy counts as rejected here. A REJECT-DROP match still gets a failure
  // line and the red colour.
  bool rejected = match != nullptr && match->policy == "REJECT";
  // Without a logged match there is no rule or exit line and no row to select, only the note about
  // the log level.
  if (match == nullptr) {
    lines.push_back(
        L("内核日志中没有这次连接的记录（需要 config.yaml 中 log-level 为 info 或 debug）。",
          "The core didn't log this connection (needs log-level info or debug in "
          "config.yaml)."));
  } else {
    lines.push_back(ruleLine(*match));
    lines.push_back(exitLine(*match));
    display.row = matchedEntry(*match, entries);
  }
  // The result line goes by priority: an HTTP status first (with the elapsed time), then the
  // node's dial error (without it). A rejected match gets no result line, since the exit line
  // already says it was blocked.
  if (result.status) {
    lines.push_back(L("结果：HTTP ", "Result: HTTP ") + std::to_string(*result.status) + " · " +
                    seconds(result.elapsed));
  } else if (match != nullptr && match->dialError) {
    lines.push_back(L("结果：节点连接失败 · ", "Result: node connection failed · ") +
                    *match->dialError);
  } else if (!rejected) {
    lines.push_back(L("结果：访问失败 · ", "Result: request failed · ") +
                    result.error.value_or("") + " · " + seconds(result.elapsed));
  }
  // The note is appended last, so it always ends the text when the working rules differ from the
  // saved ones.
  if (unsaved)
    lines.push_back(L("未保存的修改不参与测试，保存后再测。",
                      "Unsaved changes aren't included; save, then test again."));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) display.result.text += '\n';
    display.result.text += lines[i];
  }
  // Any HTTP status, even an error code, is green. A rejected request stays secondaryLabel grey,
  // and every other outcome is red.
  if (result.status) {
    display.result.colour = ColourRole::systemGreen;
  } else {
    display.result.colour = rejected ? ColourRole::secondaryLabel : ColourRole::systemRed;
  }
  return display;
}

WindowAlert saveFailedAlert(const std::string& error) {
  return {L("分流设置未保存", "Routing rules not saved"), error, {L("继续编辑", "Keep Editing")}};
}

// The buttons come in the order Keep Editing, Discard Changes, which is why kDiscardChangesButton
// is 1.
WindowAlert unsavedChangesAlert() {
  return {
      L("还有未保存的修改", "You have unsaved changes"),
      L("可以继续编辑并保存，或放弃本次修改。", "Keep editing and save, or discard the changes."),
      {L("继续编辑", "Keep Editing"), L("放弃修改", "Discard Changes")}};
}

// A read or parse failure from the store is passed through, and no model is built.
RoutingResult<RoutingWindowModel> RoutingWindowModel::load(
    std::shared_ptr<const RoutingStore> store, bool coreRunning) {
  auto document = store->load();
  if (!document) return fail(document.error());
  return RoutingWindowModel(std::move(store), std::move(*document), coreRunning);
}

// initial_ copies document.state before state_ moves from it. This works because initial_ is
// declared before state_ in the class, and fallbackItems_, declared last, reads the
// already-moved-in state_.fallback.
RoutingWindowModel::RoutingWindowModel(std::shared_ptr<const RoutingStore> store,
                                       RoutingDocument document, bool coreRunning)
    : store_(std::move(store)),
      source_(std::move(document.source)),
      initial_(document.state),
      state_(std::move(document.state)),
      testResult_{routingWindowTexts().testResultStart},
      fallbackItems_(initialFallbackItems(state_.fallback)) {
  setStatus(coreRunning ? RoutingStatus::loaded : RoutingStatus::loadedCoreOff);
}

// Returns the first item whose policy equals the working fallback. Both the constructor's items
// and each refresh() add one for it.
size_t RoutingWindowModel::selectedFallback() const {
  for (size_t i = 0; i < fallbackItems_.size(); ++i)
    if (fallbackItems_[i].policy == state_.fallback) return i;
  return 0;  // refresh() makes sure one exists
}

// A stored index can outlive a deletion or a backup load, so any index at or past the end reads as
// none.
std::optional<size_t> RoutingWindowModel::validSelection() const {
  if (selection_ && *selection_ < state_.entries.size()) return selection_;
  return std::nullopt;
}

// While a save runs, only the URL test button can be enabled. Edit also needs a selected row
// UserRule can read, Up a row above it and Down a row below it.
RoutingControls RoutingWindowModel::controls() const {
  RoutingControls c;
  auto row = validSelection();
  size_t n = state_.entries.size();
  bool idle = !saving_;
  std::error_code ignored;
  c.inputs = idle;
  c.save = idle && unsaved();
  // Checks the disk on each call. The error_code swallows filesystem errors, so any failure reads
  // as no backup.
  c.previous = idle && std::filesystem::exists(store_->backupURL(), ignored);
  c.edit = idle && row && UserRule::fromRuleText(state_.entries[*row].text).has_value();
  c.remove = idle && row.has_value();
  c.up = idle && row && *row > 0;
  c.down = idle && row && *row + 1 < n;
  c.test = !testing_;
  c.edited = unsaved();
  return c;
}

// Items are only ever appended, so a fallback once offered stays in the pop-up for the life of the
// window.
void RoutingWindowModel::refresh() {
  bool offered = false;
  for (const auto& item : fallbackItems_) offered = offered || item.policy == state_.fallback;
  if (!offered) fallbackItems_.push_back(extraFallbackItem(state_.fallback));
  selection_ = validSelection();
}

// Stores first, then validates, so a row that does not exist clears the selection.
void RoutingWindowModel::select(std::optional<size_t> row) {
  selection_ = row;
  selection_ = validSelection();
}

// A missing or out-of-range item index sets PROXY's raw value. The status becomes unsaved even
// when nothing changed, while unsaved() still compares the two states.
void RoutingWindowModel::readBasics(bool china, bool ads, std::optional<size_t> fallbackItem) {
  state_.chinaDirect = china;
  state_.blockAds = ads;
  state_.fallback = fallbackItem && *fallbackItem < fallbackItems_.size()
                        ? fallbackItems_[*fallbackItem].policy
                        : std::string(rawValue(RulePolicy::proxy));
  setStatus(RoutingStatus::unsaved);
  refresh();
}

// An empty request, with no rule and no index, opens the editor for a new rule.
std::optional<EditorRequest> RoutingWindowModel::addRule() const {
  if (saving_) return std::nullopt;
  return EditorRequest{};
}

// Advanced entries cannot be edited, only deleted or moved, so an unparsable selected row gives
// none.
std::optional<EditorRequest> RoutingWindowModel::editSelectedRule() const {
  auto row = validSelection();
  if (saving_ || !row) return std::nullopt;
  auto rule = UserRule::fromRuleText(state_.entries[*row].text);
  if (!rule) return std::nullopt;
  return EditorRequest{std::move(rule), row};
}

RoutingResult<void> RoutingWindowModel::submitRule(const UserRule& rule,
                                                   std::optional<size_t> index) {
  // An index past the end returns success and changes nothing.
  auto& entries = state_.entries;
  // The editor is modal over the window, so its index still names the entry.
  if (index && *index >= entries.size()) return {};
  // The duplicate check compares kind and value against every readable entry except the one being
  // replaced. Resubmitting an edit with the same target therefore passes, and the policy plays no
  // part.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (index && i == *index) continue;
    auto other = UserRule::fromRuleText(entries[i].text);
    if (other && other->kind == rule.kind && other->value == rule.value)
      return fail(
          RoutingError{L("这个匹配目标已有规则，请编辑现有规则。",
                         "A rule for this target already exists. Edit that rule instead.")});
  }
  // target defaults to the next new position: with 3 entries the added rule becomes row 3. The
  // selection is set after refresh(), so it points at the added or replaced row.
  size_t target = entries.size();
  if (index) {
    target = *index;
    entries[target] = RoutingEntry::fromRule(rule);
  } else {
    entries.push_back(RoutingEntry::fromRule(rule));
  }
  setStatus(RoutingStatus::unsaved);
  refresh();
  selection_ = target;
  return {};
}

// The selection keeps its index after the erase. refresh() keeps it when a following row moved up
// and clears it when the last row was deleted.
void RoutingWindowModel::deleteSelectedRule() {
  auto row = validSelection();
  if (saving_ || !row) return;
  state_.entries.erase(state_.entries.begin() + static_cast<std::ptrdiff_t>(*row));
  setStatus(RoutingStatus::unsaved);
  refresh();
}

// Moves by swapping the selected row with the target, so an offset larger than one exchanges the
// two rows rather than shifting those between. An out-of-range target does nothing, and the
// selection follows the moved rule.
void RoutingWindowModel::moveSelectedRule(int offset) {
  auto row = validSelection();
  if (saving_ || !row) return;
  auto target = static_cast<std::ptrdiff_t>(*row) + offset;
  if (target < 0 || target >= static_cast<std::ptrdiff_t>(state_.entries.size())) return;
  std::swap(state_.entries[*row], state_.entries[static_cast<size_t>(target)]);
  setStatus(RoutingStatus::unsaved);
  refresh();
  selection_ = static_cast<size_t>(target);
}

// Only the three basics change; the custom entries stay as they are.
void RoutingWindowModel::restoreRecommendedBasics() {
  state_.chinaDirect = true;
  state_.blockAds = true;
  state_.fallback = rawValue(RulePolicy::proxy);
  setStatus(RoutingStatus::defaultsRestored);
  refresh();
}

// On failure the backup's message goes straight into the status in red, and state_ is untouched.
// On success the whole working state, entries included, is replaced but initial_ is not, so the
// window reads as unsaved unless the backup equals the saved state.
void RoutingWindowModel::loadPreviousRules() {
  auto backup = store_->loadBackup();
  if (!backup) {
    status_ = {backup.error().message, ColourRole::systemRed};
    return;
  }
  state_ = std::move(*backup);
  setStatus(RoutingStatus::previousLoaded);
  refresh();
}

// Setting saving_ blocks every edit and makes confirmClose refuse until finishSave runs, so each
// returned request needs a matching finishSave call.
std::optional<SaveRequest> RoutingWindowModel::startSave() {
  if (!unsaved() || saving_) return std::nullopt;
  saving_ = true;
  setStatus(RoutingStatus::saving);
  return SaveRequest{state_, source_};
}

// saving_ clears on both outcomes. A failure keeps state_ and initial_, so the edits stay unsaved.
// On success the written text becomes source_, and its reparsed state, or the request's state when
// it cannot be parsed, becomes both baseline and working state, so unsaved() turns false.
RoutingResult<void> RoutingWindowModel::finishSave(
    const SaveRequest& request, const RoutingResult<RoutingStore::Saved>& outcome) {
  saving_ = false;
  if (!outcome) {
    setStatus(RoutingStatus::saveFailed);
    refresh();
    return fail(outcome.error());
  }
  source_ = outcome->text;
  // Entries read back from the file carry their lines as written.
  auto reread = parseRoutingDocument(source_);
  RoutingState saved = reread ? std::move(reread->state) : request.state;
  initial_ = saved;
  state_ = std::move(saved);
  setStatus(outcome->applied ? RoutingStatus::savedApplied : RoutingStatus::savedNextStart);
  refresh();
  return {};
}

// A running save wins over discardOnClose_. Without unsaved changes the window closes at once, and
// otherwise only after discardChanges().
CloseDecision RoutingWindowModel::confirmClose() const {
  if (saving_) return CloseDecision::refuse;
  if (!unsaved() || discardOnClose_) return CloseDecision::allow;
  return CloseDecision::ask;
}

// testing_ is set only when a URL is returned, so each such call needs a finishURLTest. The
// invalid-URL message is built by example, giving "Enter a valid URL, e.g. example.com.".
std::optional<TypedUrl> RoutingWindowModel::startURLTest(std::string_view text, bool coreRunning) {
  if (testing_) return std::nullopt;
  auto url = RouteTester::normalizedURL(text);
  if (!url) {
    testResult_ = {example(L("请输入有效网址，例如 ", "Enter a valid URL, e.g. "), L("。", ".")),
                   ColourRole::systemRed};
    return std::nullopt;
  }
  if (!coreRunning) {
    testResult_ = {L("代理未启动。启用代理后才能测试。", "The proxy is off. Turn it on to test."),
                   ColourRole::systemRed};
    return std::nullopt;
  }
  testing_ = true;
  testResult_ = {L("正在经代理访问 ", "Requesting via the proxy: ") + url->text + "…"};
  return url;
}

// Selects the matched custom row only when there is one; otherwise the earlier selection stays.
// The unsaved note reflects the state at finish time, not at start.
URLTestDisplay RoutingWindowModel::finishURLTest(const RouteTestResult& result) {
  testing_ = false;
  URLTestDisplay display = urlTestDisplay(result, state_.entries, unsaved());
  testResult_ = display.result;
  if (display.row) selection_ = display.row;
  return display;
}

// For a rule, kind and policy hold its positions within the full lists. For none they stay 0, the
// first kind and the first policy.
RuleEditorSetup ruleEditorSetup(const std::optional<UserRule>& rule) {
  RuleEditorSetup setup;
  bool editing = rule.has_value();
  setup.texts.windowTitle =
      editing ? L("编辑分流规则", "Edit Routing Rule") : L("添加分流规则", "Add Routing Rule");
  setup.texts.heading =
      editing ? L("编辑这条规则", "Edit this rule") : L("添加一条规则", "Add a rule");
  setup.texts.kindLabel = L("匹配范围", "Match type");
  setup.texts.policyLabel = L("连接方式", "Policy");
  setup.texts.cancel = L("取消", "Cancel");
  setup.texts.confirm = editing ? L("完成", "Done") : L("添加", "Add");
  for (RuleKind kind : kAllRuleKinds) {
    if (rule && rule->kind == kind) setup.kind = setup.kinds.size();
    setup.kinds.push_back({title(kind), std::string(rawValue(kind))});
  }
  for (RulePolicy policy : kAllRulePolicies) {
    if (rule && rule->policy == policy) setup.policy = setup.policies.size();
    setup.policies.push_back({title(policy), std::string(rawValue(policy))});
  }
  if (rule) {
    setup.target = rule->value;
    setup.originalNoResolve = rule->noResolve;
  }
  return setup;
}

// The network kind gets an address example. Suffix and every other kind, including none, share the
// domain placeholder, and only suffix gets the subdomain hint.
RuleEditorHint ruleEditorHint(std::optional<RuleKind> kind) {
  std::string domain(kExampleDomain);
  std::string domainPlaceholder =
      L("例如 " + domain + "，也可以粘贴完整网址", "e.g. " + domain + ", or paste a full URL");
  if (kind == RuleKind::network)
    return {L("例如 192.168.1.0/24 或 192.168.1.10", "e.g. 192.168.1.0/24 or 192.168.1.10"),
            L("单个 IP 会自动转换为只匹配该地址的网段。",
              "A single IP becomes a range matching only that address.")};
  if (kind == RuleKind::suffix)
    return {domainPlaceholder, L(domain + " 会同时匹配它的所有子域名。",
                                 domain + " also matches all its subdomains.")};
  return {domainPlaceholder, L("只匹配填写的域名，不包含其他子域名。",
                               "Matches only this exact domain, not its subdomains.")};
}

RoutingResult<UserRule> confirmedRule(RuleKind kind, std::string_view target, RulePolicy policy,
                                      bool originalNoResolve) {
  auto rule = validateRuleTarget(kind, target, policy);
  if (!rule) return fail(rule.error());
  // noResolve is kept only when the validated rule is a network rule, so changing an edited rule
  // to another kind drops it.
  rule->noResolve = rule->kind == RuleKind::network && originalNoResolve;
  return rule;
}

}  // namespace qorvane::ui
