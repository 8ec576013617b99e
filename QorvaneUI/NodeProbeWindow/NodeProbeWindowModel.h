// What the Node Speed Test window shows, without widgets: its fixed texts
// and columns, the summary line, which buttons are enabled, each cell's text,
// icon, style and tooltip, the icon of each state, and how the selection
// follows a reload.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QorvaneUI/NodeProbeWindow/NodeProbeRecords.h"
#include "QorvaneUI/Shell/Appearance.h"

namespace qorvane::ui {

// The texts fixed when the window is built, in the language of that moment.
struct NodeProbeWindowTexts {
  std::string windowTitle;
  std::string headline;
  std::string subtitle;
  std::string legend;
  std::string note;
  std::string check;        // "Test All Now"
  std::string download;     // "Test Selected Download Speed"
  std::string allDownload;  // "Test All Download Speeds"
};
NodeProbeWindowTexts nodeProbeWindowTexts();

struct ProbeColumn {
  std::string_view identifier;
  std::string_view zh;
  std::string_view en;
  int width;
  int minimumWidth;
};
// "state", "node", "delay", "speed", "certificate", "time".
extern const std::array<ProbeColumn, 6> kProbeColumns;
std::string columnTitle(const ProbeColumn& column);

// Totals by each row's own indicator (not the one shown while downloading).
std::string probeSummary(const std::vector<NodeMeasurement>& rows);

struct ProbeButtons {
  bool check = false;
  bool download = false;
  bool allDownload = false;

  bool operator==(const ProbeButtons&) const = default;
};
// selectedRow: the table's selected row, when there is one.
ProbeButtons probeButtons(bool checking, bool downloading, size_t rowCount,
                          std::optional<size_t> selectedRow);

struct ProbeCell {
  std::string text;
  std::optional<NodeIndicator> icon;  // drawn before the text
  int iconWidth = 0;
  int spacing = 0;                    // between icon and text
  std::string tooltip;                // empty: none
  TextStyle style;
  bool singleLine = false;  // else wraps at two lines
  bool elideMiddle = false;

  bool operator==(const ProbeCell&) const = default;
};
// The cell of a row in the column with this identifier ("time" for any
// identifier not known).
ProbeCell probeCell(const NodeMeasurement& row, std::string_view identifier);

struct IndicatorSymbol {
  std::string_view symbol;  // the symbol painter's name
  ColourRole colour;        // the state colour under a white mark
};
IndicatorSymbol indicatorSymbol(NodeIndicator indicator);

// Qt clears the selection when the rows are replaced; AppKit keeps the index.
// After a reload: the row of the remembered name, else the old index while it
// still exists (quietly, the remembered name stays), else nothing. notify: the
// result passes through the selection-change handling (a row chosen by name,
// or a selection lost).
struct SelectionAfterReload {
  std::optional<size_t> row;
  bool notify = false;

  bool operator==(const SelectionAfterReload&) const = default;
};
SelectionAfterReload selectionAfterReload(const std::optional<std::string>& selectedName,
                                          std::optional<size_t> oldRow,
                                          const std::vector<NodeMeasurement>& rows);

// The first row of that name.
std::optional<size_t> rowNamed(const std::vector<NodeMeasurement>& rows, std::string_view name);

}  // namespace qorvane::ui
