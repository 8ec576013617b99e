// The Node Speed Test window: the coordinator's rows in a table, a summary
// line, the coordinator's status message and three buttons. It holds no
// probe state of its own; the coordinator's change notice reloads it.
// GUI thread only.
#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QorvaneUI/NodeProbeWindow/NodeProbeCoordinator.h"

class QLabel;
class QPushButton;
class QTableView;
class QWidget;

namespace qorvane::ui {

class NodeProbeTableModel;

class NodeProbeWindowController : public QObject {
 public:
  // Builds the hidden window over the shared coordinator, reloads and centres it.
  explicit NodeProbeWindowController(std::shared_ptr<NodeProbeCoordinator> probes);
  ~NodeProbeWindowController() override;

  // Shows the window, brings it to the front and activates it.
  void show();
  // Remembers the name as the selected one and selects its row when there is
  // one; no reload, no scrolling.
  void focus(const std::string& name);
  // Table, summary, status and buttons from the coordinator.
  void reload();

  // The buttons' actions.
  void detect();
  void downloadSelected();
  void downloadAll();

  QWidget* window() const { return window_.get(); }
  QTableView* table() const { return table_; }
  QLabel* status() const { return status_; }
  QLabel* summary() const { return summary_; }
  QPushButton* checkButton() const { return check_; }
  QPushButton* downloadButton() const { return download_; }
  QPushButton* allDownloadButton() const { return allDownload_; }
  const std::optional<std::string>& selectedName() const { return selectedName_; }
  // The table's selected row, when it is a row of the last reload.
  std::optional<size_t> selectedRow() const;

 private:
  void setUp();
  void selectionChanged();
  void selectRow(size_t row, bool notify);
  bool idle() const;

  std::shared_ptr<NodeProbeCoordinator> probes_;
  std::unique_ptr<QWidget> window_;
  NodeProbeTableModel* model_ = nullptr;
  QTableView* table_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* summary_ = nullptr;
  QPushButton* check_ = nullptr;
  QPushButton* download_ = nullptr;
  QPushButton* allDownload_ = nullptr;
  std::optional<std::string> selectedName_;
  bool quiet_ = false;  // a selection the table keeps by itself is no change
};

}  // namespace qorvane::ui
