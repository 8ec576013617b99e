// The node management window: a picker of nodes, the node as a form or as
// source text, imports from a share link or a QR-code picture, and Save &
// Apply or Delete. Thin widgets over NodeManagerLogic, which decides every
// job and what its reply does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QorvaneUI/NodeManagerWindow/NodeManagerJobs.h"

class QWidget;

namespace qorvane::desktop {
class AlertPresenter;
}

namespace qorvane::ui {

class NodeManagerWindowController {
 public:
  struct Options {
    // Runs the helper jobs; none: node-manager through the shell's job helper.
    NodeManagerJobStarter startJob;
    // The questions, the link dialog, the image chooser and the clipboard;
    // none: the desktop's own.
    desktop::AlertPresenter* alerts = nullptr;
  };

  // Builds the hidden window and starts the first node list; preferred is
  // the node to select when the list arrives. A job keeps the controller
  // alive until its reply is shown, so it is always held by a shared_ptr.
  static std::shared_ptr<NodeManagerWindowController> create(std::optional<std::string> preferred,
                                                             Options options);
  static std::shared_ptr<NodeManagerWindowController> create(std::optional<std::string> preferred);
  ~NodeManagerWindowController();
  NodeManagerWindowController(const NodeManagerWindowController&) = delete;
  NodeManagerWindowController& operator=(const NodeManagerWindowController&) = delete;

  // Called on the GUI thread after a successful save or delete.
  std::function<void()> onSaved;

  // Shows the window, raises it and makes it active.
  void show();

  QWidget* window() const;

  class Impl;

 private:
  NodeManagerWindowController();
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorvane::ui
