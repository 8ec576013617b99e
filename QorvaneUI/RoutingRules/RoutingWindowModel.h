// What the routing rules window shows and does, without widgets: its texts,
// the status line, which controls are enabled, the fallback pop-up, the
// table's cells, every action on the working state, the save around the
// store, the close decision, and the URL test's lines. The window's widgets
// only show these values and pass clicks on. GUI thread only, except the
// free functions, which are plain computations.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QorvaneUI/RoutingRules/RouteTester.h"
#include "QorvaneUI/RoutingRules/RoutingModel.h"
#include "QorvaneUI/RoutingRules/RoutingStore.h"
#include "QorvaneUI/Shell/Appearance.h"

namespace qorvane::ui {

// The example domain of hints, placeholders and messages.
inline constexpr std::string_view kExampleDomain = "example.com";

// The texts fixed when the window is built, in the language of that moment.
struct RoutingWindowTexts {
  std::string windowTitle;      // "Qorvane · Routing Rules"
  std::string heading;          // header title
  std::string subheading;       // header subtitle
  std::string basicsTab;        // first tab
  std::string customTab;        // second tab before the first refresh
  std::string china;            // check box
  std::string chinaNote;        // note under it
  std::string ads;              // check box
  std::string adsNote;          // note under it
  std::string fallbackLabel;    // label before the fallback pop-up
  std::string basicsNote;       // note at the end of Basics
  std::string customNote;       // note at the top of Custom Rules
  std::string addRule;          // "Add Rule…"
  std::string edit;             // "Edit"
  std::string remove;           // "Delete"
  std::string up;               // "Move Up"
  std::string down;             // "Move Down"
  std::string targetColumn;     // "Match"
  std::string policyColumn;     // "Policy"
  std::string empty;            // over an empty table, two lines
  std::string urlTestHeading;   // "URL Test"
  std::string urlPlaceholder;   // the URL field's example
  std::string test;             // "Test"
  std::string testResultStart;  // the result label before any test
  std::string restoreDefaults;  // "Restore Defaults"
  std::string restorePrevious;  // "Restore Previous"
  std::string close;            // "Close"
};
RoutingWindowTexts routingWindowTexts();

// The Save button's title: "Save & Apply", or "Saving…" while a save runs.
std::string saveButtonTitle(bool saving);

// One status or result text with its colour.
struct StatusLine {
  std::string text;
  ColourRole colour = ColourRole::secondaryLabel;

  bool operator==(const StatusLine&) const = default;
};

enum class RoutingStatus {
  loaded,            // opened with the core running
  loadedCoreOff,     // opened with the core not running
  unsaved,           // after an edit
  defaultsRestored,  // after Restore Defaults
  previousLoaded,    // after Restore Previous
  saving,            // a save started
  savedApplied,      // saved and applied to the running core
  savedNextStart,    // saved; the core was not running
  saveFailed,        // the save failed
};
StatusLine statusLine(RoutingStatus status);

// The enabled state of every control and the window's edited mark.
struct RoutingControls {
  // The check boxes, the fallback pop-up, "Add Rule…", "Restore Defaults"
  // and "Close": enabled while no save runs.
  bool inputs = true;
  bool save = false;
  bool edit = false;
  bool remove = false;
  bool up = false;
  bool down = false;
  bool previous = false;
  bool test = true;     // the URL test button: no test runs
  bool edited = false;  // the working state differs from the saved one

  bool operator==(const RoutingControls&) const = default;
};

// One item of the fallback pop-up.
struct FallbackItem {
  std::string title;
  std::string policy;  // the represented policy name

  bool operator==(const FallbackItem&) const = default;
};

// The items a new window offers for a fallback: the automatic proxy, the
// manual group and direct, then "Existing policy · " and the fallback when
// it is none of them.
std::vector<FallbackItem> initialFallbackItems(std::string_view fallback);
FallbackItem extraFallbackItem(std::string_view fallback);

// "12 rules · …": the count and what the custom rules do.
std::string countLine(const std::vector<RoutingEntry>& entries);
// "Custom Rules (12)".
std::string customTabLabel(size_t count);

// One row of the custom rule table.
struct RuleCell {
  std::string target;  // the rule's target, or an advanced entry's whole text
  std::string detail;  // the kind's title, or the advanced-rule note
  std::string policy;  // the policy's title, or "Advanced policy"
  ColourRole policyColour = ColourRole::systemBlue;

  bool operator==(const RuleCell&) const = default;
};
RuleCell ruleCell(const RoutingEntry& entry);

// What the URL test box shows for a result.
struct URLTestDisplay {
  StatusLine result;
  // The custom rule that matched, to select on the custom rules tab.
  std::optional<size_t> row;

  bool operator==(const URLTestDisplay&) const = default;
};
// entries: the window's working rules; unsaved: they differ from the saved ones.
URLTestDisplay urlTestDisplay(const RouteTestResult& result,
                              const std::vector<RoutingEntry>& entries, bool unsaved);

// The rule editor to open: the rule to edit at an index, or a new rule.
struct EditorRequest {
  std::optional<UserRule> rule;
  std::optional<size_t> index;

  bool operator==(const EditorRequest&) const = default;
};

// Copies of what a save needs, taken on the GUI thread.
struct SaveRequest {
  RoutingState state;
  std::string source;
};

// The texts of one of the window's alerts.
struct WindowAlert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // in order; the first is the default

  bool operator==(const WindowAlert&) const = default;
};
// A save failed: the store's message and "Keep Editing".
WindowAlert saveFailedAlert(const std::string& error);
// Closing with unsaved changes: "Keep Editing", then "Discard Changes".
WindowAlert unsavedChangesAlert();
inline constexpr size_t kDiscardChangesButton = 1;

enum class CloseDecision {
  allow,   // let the window close
  refuse,  // keep it open and show nothing (a save runs)
  ask,     // keep it open and ask whether to discard the changes
};

class RoutingWindowModel {
 public:
  // Loads config.yaml through the store; the first status says whether the
  // core runs. The store's error when the rules cannot be read.
  static RoutingResult<RoutingWindowModel> load(std::shared_ptr<const RoutingStore> store,
                                                bool coreRunning);

  const RoutingStore& store() const { return *store_; }
  std::shared_ptr<const RoutingStore> sharedStore() const { return store_; }
  const std::string& source() const { return source_; }
  const RoutingState& initial() const { return initial_; }
  const RoutingState& state() const { return state_; }
  bool saving() const { return saving_; }
  bool discardOnClose() const { return discardOnClose_; }
  bool testing() const { return testing_; }
  bool unsaved() const { return state_ != initial_; }
  const StatusLine& status() const { return status_; }
  const StatusLine& testResult() const { return testResult_; }
  std::optional<size_t> selection() const { return selection_; }
  const std::vector<FallbackItem>& fallbackItems() const { return fallbackItems_; }
  // The first item that carries the working fallback.
  size_t selectedFallback() const;
  // Tests for the rules backup on every call.
  RoutingControls controls() const;

  // The table's selection as the user changed it; none or a row that does
  // not exist clears it.
  void select(std::optional<size_t> row);

  // The check boxes and the pop-up as the user left them; no item means
  // "PROXY".
  void readBasics(bool china, bool ads, std::optional<size_t> fallbackItem);
  // None while a save runs.
  std::optional<EditorRequest> addRule() const;
  // None while a save runs, without a selection or for an advanced entry.
  std::optional<EditorRequest> editSelectedRule() const;
  // Adds the rule (index none) or replaces the entry at index, and selects
  // it; refuses a target that another readable rule already has.
  RoutingResult<void> submitRule(const UserRule& rule, std::optional<size_t> index);
  void deleteSelectedRule();
  // offset -1 or +1; the moved rule stays selected.
  void moveSelectedRule(int offset);
  void restoreRecommendedBasics();
  // The state of the rules backup, or its error in the status line.
  void loadPreviousRules();

  // None when nothing changed or a save runs; else the copies to save.
  std::optional<SaveRequest> startSave();
  // The store's answer for the request. Gives the message of the failure
  // alert when the save failed.
  std::optional<std::string> finishSave(const SaveRequest& request,
                                        const RoutingResult<RoutingStore::Saved>& outcome);

  CloseDecision confirmClose() const;
  // The user chose "Discard Changes": every later close is allowed.
  void discardChanges() { discardOnClose_ = true; }

  // The URL to test, or none when a test runs, the text is no usable URL or
  // the core is off (the result label says which).
  std::optional<TypedUrl> startURLTest(std::string_view text, bool coreRunning);
  // The test's result; selects the custom rule that matched.
  URLTestDisplay finishURLTest(const RouteTestResult& result);

 private:
  RoutingWindowModel(std::shared_ptr<const RoutingStore> store, RoutingDocument document,
                     bool coreRunning);
  void setStatus(RoutingStatus status) { status_ = statusLine(status); }
  // After every change: the pop-up gets an item for the fallback, and a
  // selection past the end goes.
  void refresh();
  std::optional<size_t> validSelection() const;

  std::shared_ptr<const RoutingStore> store_;
  std::string source_;
  RoutingState initial_;
  RoutingState state_;
  bool saving_ = false;
  bool discardOnClose_ = false;
  bool testing_ = false;
  StatusLine status_;
  StatusLine testResult_;
  std::optional<size_t> selection_;
  std::vector<FallbackItem> fallbackItems_;
};

// The rule editor sheet, without widgets.

struct RuleEditorTexts {
  std::string windowTitle;  // "Add Routing Rule" or "Edit Routing Rule"
  std::string heading;      // "Add a rule" or "Edit this rule"
  std::string kindLabel;    // "Match type"
  std::string policyLabel;  // "Policy"
  std::string cancel;       // "Cancel"
  std::string confirm;      // "Add" or "Done"
};

// One item of a pop-up: its title and the represented raw value.
struct EditorChoice {
  std::string title;
  std::string raw;

  bool operator==(const EditorChoice&) const = default;
};

// The sheet as it opens for a rule (none: a new rule).
struct RuleEditorSetup {
  RuleEditorTexts texts;
  std::vector<EditorChoice> kinds;     // every kind in order
  std::vector<EditorChoice> policies;  // every policy in order
  size_t kind = 0;                     // selected items
  size_t policy = 0;
  std::string target;              // the field's text
  bool originalNoResolve = false;  // the edited rule had "no-resolve"
};
RuleEditorSetup ruleEditorSetup(const std::optional<UserRule>& rule);

struct RuleEditorHint {
  std::string placeholder;
  std::string hint;

  bool operator==(const RuleEditorHint&) const = default;
};
// For the selected kind (none: no readable selection).
RuleEditorHint ruleEditorHint(std::optional<RuleKind> kind);

// The rule the sheet submits: the target checked for the kind, "no-resolve"
// kept only on a network rule that had it.
RoutingResult<UserRule> confirmedRule(RuleKind kind, std::string_view target, RulePolicy policy,
                                      bool originalNoResolve);

}  // namespace qorvane::ui
