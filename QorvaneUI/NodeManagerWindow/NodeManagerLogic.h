// The node management window's decisions, free of widgets: which helper job
// each action starts (words, input, limit), and what each reply does to the
// picker, the form, the source text, the origin line, the buttons and the
// status line. The window implements NodeManagerView; tests drive this class
// with a fake view, scripted jobs and the desktop's scripted alerts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "QorvaneUI/NodeManagerWindow/NodeManagerJobs.h"
#include "QorvaneUI/Shell/Appearance.h"
#include "base/json.h"

namespace qorvane::desktop {
class AlertPresenter;
}

namespace qorvane::ui {

// What the logic needs of the window. Setters never fire the window's
// actions: only the user's own clicks and choices do.
class NodeManagerView {
 public:
  virtual ~NodeManagerView() = default;

  // Replaces the picker's items: the new-node item (no name), a separator,
  // then one item per node, titled with its name and carrying it.
  virtual void setPickerItems(const std::string& newNodeTitle,
                              const std::vector<std::string>& names) = 0;
  virtual void selectPickerIndex(int index) = 0;
  // The name of the selected node; none for the new-node item or no selection.
  virtual std::optional<std::string> selectedNodeName() const = 0;

  virtual void setOriginText(const std::string& text) = 0;
  virtual void setRemoveButton(const std::string& title, bool visible) = 0;
  virtual void setStatus(const std::string& text, StatusTone tone) = 0;
  // Disables the buttons, pop-ups and mode switch and makes the source read-only.
  virtual void setBusy(bool busy) = 0;

  // 0 Form, 1 Source; the segment the user sees.
  virtual int modeSegment() const = 0;
  // Puts the segment back without showing the other editor or storing the mode.
  virtual void setModeSegment(int segment) = 0;
  // Shows the selected segment's editor, stores the mode, refits the window.
  virtual void applyMode() = 0;

  // Loads a node into the form's controls and shows the rows that apply.
  virtual void fillForm(const JsonValue& node) = 0;
  // The form controls' texts by row index (hidden rows included).
  virtual std::map<int, std::string> formValues() const = 0;
  // The protocol pop-up's selected title, none without a selection.
  virtual std::optional<std::string> selectedProtocol() const = 0;

  virtual void setSourceText(const std::string& text) = 0;
  virtual std::string sourceText() const = 0;
  // The source text in Source mode, else the first form control.
  virtual void focusEditor() = 0;
};

class NodeManagerLogic {
 public:
  struct Services {
    NodeManagerView* view = nullptr;  // the window; outlives the logic
    // The questions, the link dialog, the image chooser and the clipboard; outlives the logic.
    desktop::AlertPresenter* alerts = nullptr;
    NodeManagerJobStarter startJob;  // runs a helper job, reply on the GUI thread
    // The QR texts of an image file (the window's is qrCodeMessages).
    std::function<std::vector<std::string>(const std::string& path)> readQrCodes;
  };

  NodeManagerLogic(Services services, std::optional<std::string> preferred);

  // Called after a successful save or delete.
  std::function<void()> onSaved;

  // The window's set-up ends here: the first node list.
  void start();

  // The user's actions.
  void pick();
  void switchMode();
  void apply();
  void deleteNode();
  void importLink();
  void importQRCode();

  void reloadNodes(const std::optional<std::string>& select,
                   const std::optional<std::string>& message);
  void importNodeText(const std::vector<std::string>& texts, const std::string& sourceLabel);

  // The form's node as the helper gets it: compact JSON, keys sorted.
  std::string formNodeJson() const;

  const std::unordered_map<std::string, std::string>& origins() const { return origins_; }
  const std::optional<std::string>& preferred() const { return preferred_; }
  const JsonValue& formBase() const { return formBase_; }

 private:
  void fillForm(const JsonValue& node);
  void showFailure(const NodeManagerReply& reply, const std::string& fallback);

  void nodesLoaded(const NodeManagerReply& reply, const std::optional<std::string>& select,
                   const std::optional<std::string>& message);
  void nodeLoaded(const NodeManagerReply& reply, const std::string& requested);
  void modeConverted(const NodeManagerReply& reply, bool toForm);
  void nodeSaved(const NodeManagerReply& reply);
  void nodeDeleted(const NodeManagerReply& reply, const std::string& name, bool edited);
  void linkParsed(const NodeManagerReply& reply, const std::string& link,
                  const std::string& sourceLabel);

  void run(NodeManagerJob job, std::function<void(const NodeManagerReply&)> done);

  Services services_;
  NodeManagerView& view_;
  std::unordered_map<std::string, std::string> origins_;
  std::optional<std::string> preferred_;
  JsonValue formBase_ = JsonValue::object();
  std::vector<std::string> pickerNames_;  // names in picker order, after the two fixed items
};

// The message followed by the applied or the not-applied suffix of the
// current language: applied when the reply's "applied" is true.
std::string withAppliedSuffix(const std::optional<JsonValue>& object, const std::string& message);

// The origin line for a node's origin word; none is the new-node item.
std::string originText(const std::optional<std::string>& origin);

}  // namespace qorvane::ui
