/*
 * Turns coordinator rows into what the Node Speed Test window shows, with no widgets involved. It
 * covers the column table, the fixed texts built from the coordinator's interval, the summary
 * counts, which buttons are enabled, the content of each cell, the symbol for each indicator and
 * where the selection lands after a reload. Every user-facing text is given in Chinese and
 * English. The functions keep no state, so the controller can call them again on each reload.
 */
#include "QorvaneUI/NodeProbeWindow/NodeProbeWindowModel.h"

#include "QorvaneUI/NodeProbeWindow/NodeProbeCoordinator.h"
#include "QorvaneUI/Shell/AppLanguage.h"

namespace qorvane::ui {

// The order here is the table's column order. probeCell falls back to the time cell for any
// identifier it has no branch for, so a column added here without a branch there shows the
// last-tested time.
const std::array<ProbeColumn, 6> kProbeColumns{{
    {.identifier = "state", .zh = "状态", .en = "Status", .width = 105, .minimumWidth = 95},
    {.identifier = "node",
     .zh = "订阅节点 / 链路",
     .en = "Node / Chain",
     .width = 275,
     .minimumWidth = 265},
    {.identifier = "delay", .zh = "响应延迟", .en = "Latency", .width = 80, .minimumWidth = 70},
    {.identifier = "speed", .zh = "下载速度", .en = "Download", .width = 120, .minimumWidth = 110},
    {.identifier = "certificate",
     .zh = "证书有效期",
     .en = "Certificate",
     .width = 180,
     .minimumWidth = 170},
    {.identifier = "time", .zh = "最近检测", .en = "Last Tested", .width = 100, .minimumWidth = 90},

}};

NodeProbeWindowTexts nodeProbeWindowTexts() {
  // The interval is read once per call, so the subtitle keeps the interval in force when the
  // window's texts were built.
  std::string m = std::to_string(NodeProbeCoordinator::intervalMinutes);
  return {
      L("Qorvane · 节点测速", "Qorvane · Node Speed Test"),
      L("节点测速", "Node Speed Test"),
      L("每 " + m + " 分钟检测延迟、可用性和证书有效期；下载速度可手工测试。",
        "Latency, availability and certificate expiry are tested every " + m +
            " min; download speed can be tested manually."),
      L("● 可用   ◷ 较慢   ✕ 检测失败   ? 未检测   ↻ 检测中",
        "● Available   ◷ Slow   ✕ Failed   ? Not tested   ↻ Testing"),
      L("下载测速每节点使用 1 MB 样本，显示短时平均速度；测速不会改变当前节点或链路。",
        "Download tests use a 1 MB sample per node and show a short average; testing never "
        "changes the current node or chain."),
      L("立即检测全部", "Test All Now"),
      L("测选中节点下载速度", "Test Selected Download Speed"),
      L("全部下载测速", "Test All Download Speeds"),
  };
}

std::string columnTitle(const ProbeColumn& column) {
  return L(column.zh, column.en);
}

std::string probeSummary(const std::vector<NodeMeasurement>& rows) {
  // Slow rows count as available alongside good ones. Testing, unknown and paused rows fall in
  // neither total, so available plus failed can be below the row count. For example, good, slow,
  // failed and unknown rows give "4 … 2 available … 1 failed".
  size_t available = 0, failed = 0;
  for (const NodeMeasurement& row : rows) {
    if (row.indicator == NodeIndicator::good || row.indicator == NodeIndicator::slow) ++available;
    if (row.indicator == NodeIndicator::failed) ++failed;
  }
  std::string t = std::to_string(rows.size()), a = std::to_string(available),
              f = std::to_string(failed);
  return L(t + " 个节点 / 链路  ·  " + a + " 个可用  ·  " + f + " 个检测失败",
           t + " nodes / chains  ·  " + a + " available  ·  " + f + " failed");
}

ProbeButtons probeButtons(bool checking, bool downloading, size_t rowCount,
                          std::optional<size_t> selectedRow) {
  // All three buttons need idle. Download also needs a selected row inside the current rows, and
  // all-download needs at least one row. For example, idle with 3 rows and selectedRow 3 gives
  // {true, false, true}.
  bool idle = !checking && !downloading;
  return {idle, idle && selectedRow && *selectedRow < rowCount, idle && rowCount > 0};
}

ProbeCell probeCell(const NodeMeasurement& row, std::string_view identifier) {
  const TextStyle regular{12, FontWeight::regular, ColourRole::label};
  ProbeCell cell;
  // Every cell starts in the regular 12-point label style; only the node and time branches change
  // it.
  cell.style = regular;
  if (identifier == "state") {
    // Uses displayIndicator rather than the row's own indicator, unlike probeSummary's totals.
    NodeIndicator shown = row.displayIndicator();
    cell.text = title(shown);
    cell.icon = shown;
    cell.iconWidth = 18;
    cell.spacing = 6;
  } else if (identifier == "node") {
    cell.text = row.title;
    cell.tooltip = row.title;
    cell.style = {13, FontWeight::medium, ColourRole::label};
    cell.singleLine = true;
    // Long titles are cut in the middle on one line, while the tooltip keeps the full title.
    cell.elideMiddle = true;
  } else if (identifier == "delay") {
    cell.text = row.delayText();
    cell.tooltip = L("经节点预热连接后的测试站点响应延迟，不是下载速度或 ICMP ping。",
                     "Test-site response time through the node after a warm-up connection; not "
                     "download speed or ICMP ping.");
  } else if (identifier == "speed") {
    cell.text = row.speedText();
    if (row.downloadedAt)
      cell.tooltip = L("下载测速时间：", "Download tested at: ") + clockText(*row.downloadedAt);
  } else if (identifier == "certificate") {
    cell.text = row.certificate.text();
    cell.icon = row.certificate.indicator();
    cell.iconWidth = 17;
    cell.spacing = 5;
    cell.tooltip = row.certificate.tooltip();
    cell.singleLine = true;
  } else {
    // This branch serves "time" and every unknown identifier; a row never checked shows an em
    // dash.
    cell.text = row.checkedAt ? clockText(*row.checkedAt) : "—";
    cell.style.colour = ColourRole::secondaryLabel;
  }
  return cell;
}

IndicatorSymbol indicatorSymbol(NodeIndicator indicator) {
  switch (indicator) {
    case NodeIndicator::testing:
      return {"arrow.triangle.2.circlepath.circle.fill", ColourRole::systemBlue};
    case NodeIndicator::good: return {"checkmark.circle.fill", ColourRole::systemGreen};
    case NodeIndicator::slow: return {"clock.fill", ColourRole::systemYellow};
    case NodeIndicator::failed: return {"xmark.circle.fill", ColourRole::systemRed};
    // Unknown and paused fall through to the question-mark symbol in the secondary colour.
    case NodeIndicator::unknown:
    case NodeIndicator::paused: break;
  }
  return {"questionmark.circle.fill", ColourRole::secondaryLabel};
}

std::optional<size_t> rowNamed(const std::vector<NodeMeasurement>& rows, std::string_view name) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].name == name) return i;
  return std::nullopt;
}

SelectionAfterReload selectionAfterReload(const std::optional<std::string>& selectedName,
                                          std::optional<size_t> oldRow,
                                          const std::vector<NodeMeasurement>& rows) {
  // For example, a remembered name found at row 2 gives {2, true}. With the name missing and old
  // row 4 of 5 rows, the result is {4, false} and the name stays. Old row 4 of 3 rows gives
  // {nullopt, true}. No old row and no match gives {nullopt, false}.
  if (selectedName) {
    if (auto row = rowNamed(rows, *selectedName)) return {row, true};
  }
  if (oldRow && *oldRow < rows.size()) return {oldRow, false};
  if (oldRow) return {std::nullopt, true};
  return {};
}

}  // namespace qorvane::ui
