// The main program in process: a controller over the recording desktop
// layers and the fake UI module, in the test program's own runtime and
// settings folders (emptied before each test).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QMenu>
#include <QSettings>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/actions.h"
#include "app/delegate.h"
#include "app/menu_view.h"
#include "app/status_menu.h"
#include "app/system.h"
#include "appqt/user_defaults.h"
#include "desktop/testing/RecordingDesktop.h"
#include "fake_ui.h"
#include "support/temp_dir.h"

namespace qorvane::app::testing {

namespace fake_ui = qorvane::testing::fake_ui;
using desktop::testing::FakeSystemProxyProbe;
using desktop::testing::ManualWakeMonitor;
using desktop::testing::RecordingOpener;
using desktop::testing::RecordingStatusSurface;
using desktop::testing::ScriptedAlertPresenter;

// One recorded call to the run service: the program, its arguments and the timeout it was given.
struct RunCall {
  std::string program;
  std::vector<std::string> arguments;
  unsigned timeout = 0;
};

// Each test gets a clean process-wide state. SetUp empties the fake module's script and calls,
// drops any leftover app state, clears the user defaults, and recreates an empty config folder
// holding only a subscription URL. Tests then adjust scripts or files and call start(), whose
// controller gets services() built from the fields below.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ui::reset();
    set_app_state(nullptr);
    appqt::user_defaults()->clear();
    // Removed and recreated so files written by an earlier test, such as the pid file or
    // config.yaml, cannot change this test's menu.
    std::filesystem::remove_all(config_dir());
    std::filesystem::create_directories(config_dir());
    // Every test starts subscribed; a test that wants no subscription must remove .sub-url itself.
    subscribed();
  }
  void TearDown() override {
    // The app state is cleared before the leak check, which counts module strings not yet
    // released.
    set_app_state(nullptr);
    EXPECT_EQ(fake_ui::outstanding_strings(), 0) << "module strings not released";
  }

  // Builds the service set handed to the controller. The desktop layers are the shared recording
  // fakes, and each worker start only records its call in a counter, a list or started, so no
  // worker actually runs.
  AppServices services() {
    AppServices s;
    s.status_item = [this]() -> std::unique_ptr<desktop::StatusSurface> {
      // trayItem false gives no status item at all. Otherwise the newest surface is kept in
      // surface for the tests to read.
      if (!trayItem) return nullptr;
      auto made = std::make_unique<RecordingStatusSurface>();
      made->button = trayHost;
      surface = made.get();
      return made;
    };
    s.alerts = alerts;
    s.system_proxy = systemProxy;
    s.wake = wake;
    s.run = [this](const std::string& program, const std::vector<std::string>& arguments,
                   unsigned timeout) {
      runs.push_back({program, arguments, timeout});
      // Every command reports empty output and status 0.
      return CommandOutput{"", 0};
    };
    s.terminate = [this] { ++terminations; };
    s.workers.status_poll = [this] { ++polls; };
    s.workers.traffic_sample = [this] { ++samples; };
    s.workers.select_node = [this](const std::string& node) { selected.push_back(node); };
    s.workers.subscription_url = [this](const std::string& url, bool test) {
      subscriptions.push_back(url + (test ? " (test)" : " (save)"));
    };
    // Formats a bool argument as "(true)" or "(false)" for the started entries.
    auto flag = [](bool value) { return std::string(value ? "(true)" : "(false)"); };
    s.workers.proxy_toggle = [=, this](bool running) {
      started.push_back("proxy_toggle" + flag(running));
    };
    s.workers.update_subscription = [this] { started.push_back("update_subscription"); };
    s.workers.system_proxy = [=, this](bool on) { started.push_back("system_proxy" + flag(on)); };
    s.workers.tun_toggle = [=, this](bool enable) {
      started.push_back("tun_toggle" + flag(enable));
    };
    s.workers.launch_at_login = [=, this](bool enable) {
      started.push_back("launch_at_login" + flag(enable));
    };
    s.workers.auto_select = [this] { started.push_back("auto_select"); };
    s.workers.verify_node = [this] { started.push_back("verify_node"); };
    s.workers.open_terminal = [this](const std::string& line) {
      started.push_back("open_terminal(" + line + ")");
    };
    s.workers.core_version = [this](const std::string& header) {
      started.push_back("core_version(" + header + ")");
    };
    s.opener = opener;
    s.timings = timings;
    return s;
  }

  // Start-up as the application runs it.
  std::shared_ptr<QorvaneController> start(std::vector<std::string> arguments = {"Qorvane"}) {
    // Builds a fresh controller on each call, so a test can call start() again after changing
    // settings, as the render test does once per language.
    controller = std::make_shared<QorvaneController>(services(), std::move(arguments));
    controller->applicationDidFinishLaunching();
    return controller;
  }
  // Dereferences the global app state, so it is valid only after start() and until SetUp or
  // TearDown clears it.
  AppState& state() { return *app_state(); }
  const MenuItems& items() { return *state().menu_items; }

  void english() { appqt::user_defaults()->setValue("QorvaneLanguage", "en"); }
  // Writes the subscription URL file that SetUp relies on to make every test start subscribed.
  void subscribed() { write(".sub-url", "https://example.net/subs/abc\n"); }
  void write(const std::string& name, const std::string& content) {
    qorvane::testing::write_file(config_dir() + "/" + name, content);
  }
  // The core counts as running while the pid file names this process.
  void coreRunning(bool running) {
    if (running)
      write(".mihomo.pid", std::to_string(::getpid()));
    else
      std::filesystem::remove(config_dir() + "/.mihomo.pid");
  }

  // Titles of a model menu in order ("-" for separators).
  static std::vector<std::string> titles(const Menu& menu) {
    std::vector<std::string> list;
    for (const MenuItemPtr& item : menu.items())
      list.push_back(item->isSeparator() ? "-" : item->title());
    return list;
  }
  // Texts of a shown menu in order ("-" for separators).
  static std::vector<std::string> texts(const QMenu* menu) {
    std::vector<std::string> list;
    for (const QAction* action : menu->actions())
      list.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    return list;
  }

  // Passed to the controller as they stand; a test may change them before start().
  AppTimings timings;
  // Both flags are read when the controller asks for its status item. trayItem decides whether one
  // exists at all, and trayHost becomes the surface's button.
  bool trayItem = true;
  bool trayHost = true;
  RecordingStatusSurface* surface = nullptr;
  // Shared with the controller, so tests queue answers on, and read shown alerts from, the same
  // object the app uses.
  std::shared_ptr<ScriptedAlertPresenter> alerts = std::make_shared<ScriptedAlertPresenter>();
  std::shared_ptr<FakeSystemProxyProbe> systemProxy = std::make_shared<FakeSystemProxyProbe>();
  std::shared_ptr<ManualWakeMonitor> wake = std::make_shared<ManualWakeMonitor>();
  std::vector<RunCall> runs;
  int terminations = 0;
  int polls = 0;
  int samples = 0;
  std::vector<std::string> selected;
  std::vector<std::string> subscriptions;
  std::vector<std::string> started;  // the other workers' starts, with their input
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<QorvaneController> controller;
};

}  // namespace qorvane::app::testing
