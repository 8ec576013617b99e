// What stands behind the C interface: the UI module's one long-lived object,
// holding the node probes, the upgrade model, the windows made so far and
// the main program's callbacks, and the two state documents. Inside the
// module and its tests only; the main program sees QorvaneUI.h alone.
// GUI thread only, no lock.
#pragma once

#include <memory>
#include <string>

#include "QorvaneUI/QorvaneUI.h"
#include "QorvaneUI/Shell/UserError.h"
#include "base/json.h"
#include "base/result.h"

namespace qorvane::ui {

class ChainWindowController;
class NodeManagerWindowController;
class NodeProbeCoordinator;
class NodeProbeWindowController;
class UpgradeCenterWindowController;
class RoutingWindowHolder;
class UpgradeCoordinator;

class Bridge {
 public:
  // Made on first use with every field empty; lives until the process ends.
  static Bridge& shared();

  // Made on first access over the runtime folder.
  const std::shared_ptr<NodeProbeCoordinator>& probes();
  const std::shared_ptr<UpgradeCoordinator>& upgrades();

  // Stores the callbacks and wires the coordinators to them.
  void init(qor_callback probesChanged, qor_callback upgradesChanged, qor_callback nodesSaved,
            qor_bool_callback routingSaving, qor_callback restartForUpdate);

  void showNodeSpeed(const char* name);
  void showNodeManager(const char* preferred);
  void showChain();
  // Fails with why the rules could not be opened; else the routing rules
  // window is shown.
  Result<void, RoutingError> showRouting();
  void showUpgradeCenter();
  void resetWindows();

  // The windows made so far (none until first shown).
  NodeProbeWindowController* probeWindow() const { return probeWindow_.get(); }
  ChainWindowController* chainWindow() const { return chainWindow_.get(); }
  NodeManagerWindowController* nodeManagerWindow() const { return nodeManagerWindow_.get(); }
  RoutingWindowHolder& routing();
  UpgradeCenterWindowController* upgradeWindow() const { return upgradeWindow_.get(); }

 private:
  Bridge() = default;
  // What the node manager and the chain window call after a change: a probe
  // round, then the main program's nodes-saved callback.
  void nodesChanged();

  std::shared_ptr<NodeProbeCoordinator> probes_;
  std::shared_ptr<UpgradeCoordinator> upgrades_;
  std::unique_ptr<NodeProbeWindowController> probeWindow_;
  std::unique_ptr<UpgradeCenterWindowController> upgradeWindow_;
  std::unique_ptr<RoutingWindowHolder> routing_;
  std::shared_ptr<ChainWindowController> chainWindow_;
  std::shared_ptr<NodeManagerWindowController> nodeManagerWindow_;
  qor_callback probesChanged_ = nullptr;
  qor_callback upgradesChanged_ = nullptr;
  qor_callback nodesSaved_ = nullptr;
  qor_bool_callback routingSaving_ = nullptr;
  qor_callback restartForUpdate_ = nullptr;
};

// The probe state document: one row object per probe row ("delay" only when
// measured), "checking", "downloading", "chain_enabled", "interval_minutes".
JsonValue probesDocument(const NodeProbeCoordinator& probes);

// The upgrade state document: "has_updates", and "app_version" when known.
JsonValue upgradesDocument(const UpgradeCoordinator& upgrades);

// A document as a new C string for the main program (invalid UTF-8 replaced).
char* jsonText(const JsonValue& document);

}  // namespace qorvane::ui
