/*
 * Implements the module's C entry points over one `Bridge` object that is made on first use and
 * never freed. Its coordinators and windows are created lazily, on first access or first show.
 * `init` stores the main program's callbacks and hooks the probe and upgrade coordinators, so that
 * each change refreshes any open window before the main program hears of it; callbacks only fire
 * after `init` has run. Strings handed back are malloc'd copies that the caller releases with
 * `qor_free`.
 */
#include "QorvaneUI/Bridge.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QorvaneUI/Glyph/CatGlyph.h"
#include "QorvaneUI/Login/LoginStartup.h"
#include "QorvaneUI/NodeManagerWindow/NodeManagerWindow.h"
#include "QorvaneUI/NodeProbeWindow/ChainWindowController.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeCoordinator.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeWindowController.h"
#include "QorvaneUI/QorvaneUI.h"
#include "QorvaneUI/RoutingRules/RoutingWindowHolder.h"
#include "QorvaneUI/Runtime/AppRuntime.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "QorvaneUI/UpgradeCenter/UpgradeCenterWindowController.h"
#include "QorvaneUI/UpgradeCenter/UpgradeCoordinator.h"
#include "base/unicode.h"
#include "desktop/Opener.h"

namespace qorvane::ui {

namespace {

// Copies the bytes and appends a NUL, so the result pairs with `std::free` in `qor_free`; returns
// null when the allocation fails, and callers pass that null straight through.
char* copyText(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// A null window counts as not visible, so a controller whose window was closed (hidden) is treated
// the same as no controller at all.
bool visible(QWidget* window) {
  return window != nullptr && window->isVisible();
}

}  // namespace

Bridge& Bridge::shared() {
  // Never destroyed: windows and coordinators may outlive main's locals.
  static Bridge* bridge = new Bridge;
  return *bridge;
}

const std::shared_ptr<NodeProbeCoordinator>& Bridge::probes() {
  // The backend is built once over the runtime folder; later calls return the same coordinator, so
  // every hook set on it stays in place.
  if (!probes_)
    probes_ = NodeProbeCoordinator::create(std::make_shared<LocalNodeProbeBackend>(coreHome()));
  return probes_;
}

const std::shared_ptr<UpgradeCoordinator>& Bridge::upgrades() {
  if (!upgrades_) {
    UpgradeCoordinatorOptions options;
    options.directory = coreHome();
    options.settings = std::make_shared<UserDefaultsUpgradeSettings>();
    options.updater = std::make_shared<AppUpdater>();
    upgrades_ = UpgradeCoordinator::create(std::move(options));
  }
  return upgrades_;
}

void Bridge::init(qor_callback probesChanged, qor_callback upgradesChanged, qor_callback nodesSaved,
                  qor_bool_callback routingSaving, qor_callback restartForUpdate) {
  // Windows and alerts carry the application's icon.
  if (QGuiApplication::windowIcon().isNull()) QGuiApplication::setWindowIcon(makeApplicationIcon());
  probesChanged_ = probesChanged;
  upgradesChanged_ = upgradesChanged;
  nodesSaved_ = nodesSaved;
  routingSaving_ = routingSaving;
  restartForUpdate_ = restartForUpdate;

  // The open probe window is reloaded first, then the main program is told, so both see the same
  // rows.
  probes()->onChange = [this] {
    if (probeWindow_) probeWindow_->reload();
    if (probesChanged_) probesChanged_();
  };
  upgrades()->onChange = [this] {
    if (upgradeWindow_) upgradeWindow_->render();
    if (upgradesChanged_) upgradesChanged_();
  };
  // If installing the staged folder fails, its error is returned and nothing is stopped. On
  // success the probes stop before the main program's restart callback runs and the event loop
  // exits with 0.
  upgrades()->onApplicationReady = [this](const std::string& stagedFolder) -> UpdateResult<void> {
    UpdateResult<void> started = AppUpdater().installStaged(stagedFolder);
    if (!started) return started;
    probes()->stop();
    if (restartForUpdate_) restartForUpdate_();
    // Not quit(): no window may refuse its close once the installer waits.
    QCoreApplication::exit(0);
    return {};
  };
}

void Bridge::nodesChanged() {
  // The probe round starts before the main program hears the nodes were saved.
  probes()->detect();
  if (nodesSaved_) nodesSaved_();
}

void Bridge::showNodeSpeed(const char* name) {
  // The controller is kept once made, so later calls reuse it; the name is made valid UTF-8 and
  // focused only after the window is shown.
  if (!probeWindow_) probeWindow_ = std::make_unique<NodeProbeWindowController>(probes());
  probeWindow_->show();
  if (name != nullptr) probeWindow_->focus(to_valid_utf8(name));
}

void Bridge::showNodeManager(const char* preferred) {
  // An open window is only brought forward and `preferred` is ignored. Otherwise a new controller
  // replaces the old one, so a closed window reopens with fresh contents and the preferred node.
  if (nodeManagerWindow_ && visible(nodeManagerWindow_->window())) {
    nodeManagerWindow_->show();
    return;
  }
  std::optional<std::string> name;
  if (preferred != nullptr) name = to_valid_utf8(preferred);
  nodeManagerWindow_ = NodeManagerWindowController::create(std::move(name));
  nodeManagerWindow_->onSaved = [this] { nodesChanged(); };
  nodeManagerWindow_->show();
}

RoutingWindowHolder& Bridge::routing() {
  if (!routing_) routing_ = std::make_unique<RoutingWindowHolder>();
  return *routing_;
}

Result<void, RoutingError> Bridge::showRouting() {
  // The holder is created on first use; the callback forwards the saving flag, and it is dropped
  // when the main program gave none.
  return routing().show([this](bool saving) {
    if (routingSaving_) routingSaving_(saving);
  });
}

void Bridge::showChain() {
  // Same rule as the node manager: reuse while visible, otherwise rebuild with the save hook.
  if (chainWindow_ && visible(chainWindow_->window())) {
    chainWindow_->show();
    return;
  }
  chainWindow_ = ChainWindowController::create();
  chainWindow_->onSaved = [this] { nodesChanged(); };
  chainWindow_->show();
}

void Bridge::showUpgradeCenter() {
  if (!upgradeWindow_) upgradeWindow_ = std::make_unique<UpgradeCenterWindowController>(upgrades());
  upgradeWindow_->show();
  // A check runs only when none has been recorded yet; later opens show the last result.
  if (!upgrades()->lastCheck()) upgrades()->check();
}

// Only the probe and upgrade windows are closed and destroyed, and the next show makes new ones;
// the chain, node manager and routing windows are kept.
void Bridge::resetWindows() {
  if (probeWindow_) probeWindow_->window()->close();
  probeWindow_.reset();
  if (upgradeWindow_) upgradeWindow_->close();
  upgradeWindow_.reset();
}

JsonValue probesDocument(const NodeProbeCoordinator& probes) {
  JsonValue rows = JsonValue::array();
  for (const NodeMeasurement& row : probes.rows()) {
    NodeIndicator indicator = row.displayIndicator();
    JsonValue entry = JsonValue::object();
    entry.set("name", JsonValue::string(row.name));
    entry.set("title", JsonValue::string(row.title));
    entry.set("indicator", JsonValue::string(std::string(rawValue(indicator))));
    entry.set("indicator_title", JsonValue::string(title(indicator)));
    entry.set("speed", JsonValue::string(row.speedText()));
    // "delay" is left out when no delay was measured; for example, a row with delay 120 gets
    // "delay": 120.
    if (row.delay) entry.set("delay", JsonValue::integer(*row.delay));
    rows.push_back(std::move(entry));
  }
  JsonValue document = JsonValue::object();
  document.set("rows", std::move(rows));
  document.set("checking", JsonValue::boolean(probes.checking()));
  document.set("downloading", JsonValue::boolean(probes.downloading()));
  document.set("chain_enabled", JsonValue::boolean(probes.chainEnabled()));
  document.set("interval_minutes", JsonValue::integer(NodeProbeCoordinator::intervalMinutes));
  return document;
}

JsonValue upgradesDocument(const UpgradeCoordinator& upgrades) {
  JsonValue document = JsonValue::object();
  document.set("has_updates", JsonValue::boolean(upgrades.hasUpdates()));
  if (std::optional<std::string> version = upgrades.availableApplicationVersion())
    document.set("app_version", JsonValue::string(*version));
  return document;
}

char* jsonText(const JsonValue& document) {
  // Any invalid UTF-8 in the serialised text is replaced before copying; the result is null if the
  // allocation fails.
  return copyText(to_valid_utf8(to_json_text(document)));
}

}  // namespace qorvane::ui

using qorvane::ui::Bridge;

// Releases strings from `copyText`; `std::free` accepts null.
extern "C" void qor_free(char* text) {
  std::free(text);
}

extern "C" void qor_ui_init(qor_callback probes_changed, qor_callback upgrades_changed,
                            qor_callback nodes_saved, qor_bool_callback routing_saving,
                            qor_callback restart_for_update) {
  Bridge::shared().init(probes_changed, upgrades_changed, nodes_saved, routing_saving,
                        restart_for_update);
}

// Returns -1 after storing a copy of the message in `*error_out` (when given), and otherwise 1 or
// 0 from the prepared flag. The caller frees the message.
extern "C" int32_t qor_runtime_prepare(char** error_out) {
  auto prepared = qorvane::ui::AppRuntime::prepare(qorvane::ui::coreHome());
  if (!prepared) {
    if (error_out != nullptr) *error_out = qorvane::ui::copyText(prepared.error().message);
    return -1;
  }
  return *prepared ? 1 : 0;
}

extern "C" char* qor_login_state(void) {
  return qorvane::ui::copyText(
      qorvane::ui::rawValue(qorvane::ui::LoginStartupController().state()));
}

// On failure, returns null and sets the optional error message; on success, returns the reached
// state's raw value as a new string.
extern "C" char* qor_login_set(bool enable, char** error_out) {
  auto reached = qorvane::ui::LoginStartupController().setEnabled(enable);
  if (!reached) {
    if (error_out != nullptr) *error_out = qorvane::ui::copyText(reached.error().message);
    return nullptr;
  }
  return qorvane::ui::copyText(qorvane::ui::rawValue(*reached));
}

extern "C" void qor_login_open_settings(void) {
  qorvane::desktop::XdgOpener opener;
  qorvane::ui::openLoginItemsSettings(opener);
}

extern "C" qor_image* qor_cat_glyph(double size, bool on) {
  // The `QIcon` is heap-allocated here and must be released with `qor_image_release`.
  return qor_icon_image(new QIcon(qorvane::ui::makeCatGlyph(size, on)));
}

extern "C" void qor_image_release(qor_image* image) {
  delete qor_image_icon(image);
}

extern "C" void qor_probes_start(void) {
  Bridge::shared().probes()->start();
}

extern "C" void qor_probes_stop(void) {
  Bridge::shared().probes()->stop();
}

extern "C" void qor_probes_detect(void) {
  Bridge::shared().probes()->detect();
}

extern "C" char* qor_probes_state(void) {
  return qorvane::ui::jsonText(qorvane::ui::probesDocument(*Bridge::shared().probes()));
}

extern "C" void qor_upgrades_automatic_check(void) {
  Bridge::shared().upgrades()->automaticCheck();
}

extern "C" char* qor_upgrades_state(void) {
  return qorvane::ui::jsonText(qorvane::ui::upgradesDocument(*Bridge::shared().upgrades()));
}

extern "C" void qor_show_node_speed(const char* name) {
  Bridge::shared().showNodeSpeed(name);
}

extern "C" void qor_show_chain(void) {
  Bridge::shared().showChain();
}

extern "C" void qor_reset_windows(void) {
  Bridge::shared().resetWindows();
}

extern "C" void qor_show_node_manager(const char* preferred) {
  Bridge::shared().showNodeManager(preferred);
}

extern "C" char* qor_show_routing(void) {
  auto shown = Bridge::shared().showRouting();
  // Returns null when the window was shown; otherwise returns the routing error's message as a
  // string the caller frees.
  return shown ? nullptr : qorvane::ui::copyText(qorvane::to_valid_utf8(shown.error().message));
}

extern "C" void qor_show_upgrade_center(void) {
  Bridge::shared().showUpgradeCenter();
}

extern "C" int32_t qor_render_upgrade_center(const char* path, bool preview_progress,
                                             bool preview_application) {
  // A null path returns 1 without rendering anything.
  if (path == nullptr) return 1;
  return qorvane::ui::renderUpgradeCenterPreview(path, preview_progress, preview_application);
}
