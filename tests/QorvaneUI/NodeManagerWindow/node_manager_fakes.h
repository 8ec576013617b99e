// A recording view and scripted helper jobs for the node manager's logic.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QorvaneUI/NodeManagerWindow/NodeForm.h"
#include "QorvaneUI/NodeManagerWindow/NodeManagerLogic.h"

namespace qorvane::ui::fakes {

// The window as values: what the logic last put into each control.
class FakeView : public NodeManagerView {
 public:
  // One setStatus call. statuses keeps them all in order, so tests can count the writes as well as
  // read the last one.
  struct Status {
    std::string text;
    StatusTone tone;
  };

  struct Item {
    std::string title;
    std::optional<std::string> name;
    bool separator = false;
  };

  // Mirrors the window's layout: the new-node entry at 0, a separator at 1, then the nodes from
  // index 2. Each fill resets the selection to the new-node entry.
  void setPickerItems(const std::string& newNodeTitle,
                      const std::vector<std::string>& names) override {
    picker = {{newNodeTitle, std::nullopt, false}, {"", std::nullopt, true}};
    for (const std::string& name : names) picker.push_back({name, name, false});
    ++pickerFills;
    selected = 0;
  }
  void selectPickerIndex(int index) override {
    // An index out of range leaves nothing selected (-1), so selectedNodeName() returns nullopt.
    selected = index >= 0 && index < static_cast<int>(picker.size()) ? index : -1;
  }
  std::optional<std::string> selectedNodeName() const override {
    if (selected < 0) return std::nullopt;
    // The new-node entry and the separator carry no name, so they also yield nullopt.
    return picker[static_cast<size_t>(selected)].name;
  }
  void setOriginText(const std::string& text) override { origin = text; }
  void setRemoveButton(const std::string& title, bool visible) override {
    removeTitle = title;
    removeVisible = visible;
  }
  void setStatus(const std::string& text, StatusTone tone) override {
    statuses.push_back({text, tone});
  }
  void setBusy(bool on) override {
    busy = on;
    busyChanges.push_back(on);
  }
  int modeSegment() const override { return segment; }
  void setModeSegment(int value) override {
    segment = value;
    ++segmentPutBack;
  }
  // applyMode commits the current segment. Tests compare storedMode and modeApplied to tell a
  // finished switch from a rejected one.
  void applyMode() override {
    storedMode = segment;
    ++modeApplied;
  }
  // Filling drops the typed overrides and any protocol choice, so later formValues come from this
  // node alone.
  void fillForm(const JsonValue& node) override {
    filled.push_back(node);
    typed.clear();
    protocol.reset();
  }
  // Rebuilds each row's text from the last filled node, or from an empty object. An empty choice
  // row takes its first item, as a combo box would show. Typed texts are then laid over by row
  // index.
  std::map<int, std::string> formValues() const override {
    std::map<int, std::string> values;
    const auto fields = nodeFormFields();
    const JsonValue node = filled.empty() ? JsonValue::object() : filled.back();
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string t = fieldText(node, fields[i]);
      if (fields[i].kind == NodeFormField::Kind::choice && t.empty()) t = fields[i].items.front();
      values[static_cast<int>(i)] = t;
    }
    for (const auto& [row, text] : typed) values[row] = text;
    return values;
  }
  std::optional<std::string> selectedProtocol() const override {
    if (protocol) return protocol;
    if (filled.empty()) return std::nullopt;
    const std::string* type = filled.back().get_string("type");
    // A filled node without a text type reports vless.
    return type != nullptr ? *type : "vless";
  }
  void setSourceText(const std::string& text) override { source = text; }
  std::string sourceText() const override { return source; }
  void focusEditor() override { ++focused; }

  const Status& lastStatus() const {
    // Returned when nothing was set, so tests can read a status without checking for emptiness
    // first.
    static const Status none{"<none>", StatusTone::progress};
    return statuses.empty() ? none : statuses.back();
  }
  std::vector<std::string> pickerTitles() const {
    std::vector<std::string> titles;
    for (const auto& entry : picker) titles.push_back(entry.separator ? "---" : entry.title);
    return titles;
  }

  std::vector<Item> picker;
  int pickerFills = 0;
  int selected = -1;
  std::string origin;
  std::string removeTitle;
  bool removeVisible = true;  // shown, as the window builds it, until the logic says otherwise
  std::vector<Status> statuses;
  bool busy = false;
  std::vector<bool> busyChanges;
  int segment = 0;
  int storedMode = 0;
  int segmentPutBack = 0;
  int modeApplied = 0;
  std::vector<JsonValue> filled;
  std::map<int, std::string> typed;  // the user's texts over the filled node's, by row
  std::optional<std::string> protocol;
  std::string source;
  int focused = 0;
};

// Jobs that wait until the test answers them, in any order.
class ScriptedJobs {
 public:
  struct Pending {
    NodeManagerJob job;
    std::function<void(NodeManagerReply)> done;
  };

  NodeManagerJobStarter starter() {
    // Jobs never run here; each one is queued with its callback until answer() is called.
    return [this](NodeManagerJob job, std::function<void(NodeManagerReply)> done) {
      pending.push_back({std::move(job), std::move(done)});
    };
  }

  // Answers the oldest pending job (or the one at index) with exit status
  // and output as the helper would print them.
  void answer(int status, const std::string& output, size_t index = 0) {
    // An ASSERT here only returns from answer. The test is marked failed and no callback runs.
    ASSERT_LT(index, pending.size()) << "no pending job";
    // The job is moved out and erased before done runs, because done may start new jobs that push
    // onto pending.
    Pending job = std::move(pending[index]);
    pending.erase(pending.begin() + static_cast<long>(index));
    // The output goes through the same reply parser used for helper runs, so status and text
    // decide ok and object the same way.
    job.done(readNodeManagerReply(RunResult{status, output}));
  }
  void ok(const std::string& output, size_t index = 0) { answer(0, output, index); }
  void fail(const std::string& output, size_t index = 0) { answer(1, output, index); }

  // at() throws when no job is pending at that index.
  const NodeManagerJob& next(size_t index = 0) const { return pending.at(index).job; }

  std::deque<Pending> pending;
};

}  // namespace qorvane::ui::fakes
