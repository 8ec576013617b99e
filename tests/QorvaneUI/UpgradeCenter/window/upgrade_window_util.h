// A coordinator over memory settings, a bundle copy, a runtime folder of its
// own and scripted checks (the application check can be held open), and
// colour probes, for the window's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QColor>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../upgrade_test_util.h"
#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/UpgradeCenter/UpgradeCoordinator.h"
#include "QorvaneUI/UpgradeCenter/UpgradeSettings.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace qorvane::ui::testing {

// Sets a file's modification time, seconds since the epoch.
inline void setModified(const std::string& path, int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Where a scripted check waits while a test holds it open.
class CheckGate {
 public:
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
};

// Two colours alike but for rounding.
inline bool near(QColor a, QColor b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// The faint track colour over an opaque background.
inline QColor trackOver(QColor background) {
  QColor track = common::colour(ColourRole::quaternaryLabel);
  double a = track.alphaF();
  auto mix = [a](int over, int under) { return int(std::lround(over * a + under * (1 - a))); };
  return QColor(mix(track.red(), background.red()), mix(track.green(), background.green()),
                mix(track.blue(), background.blue()));
}

struct UpgradeScene {
  UpgradeScene() {
    guiApplication();
    runtime = dir.mkdir("runtime");
    bundle = dir.file("apps/Qorvane.app");
    makeBundle(bundle, "1.4.2", "#!/bin/bash\nexit 1\n");
  }
  ~UpgradeScene() { gate->open(); }

  std::shared_ptr<UpgradeCoordinator> make() {
    UpdaterSettings s;
    s.bundle = bundle;
    UpgradeCoordinatorOptions o;
    o.directory = runtime;
    o.settings = settings;
    o.updater = std::make_shared<AppUpdater>(s);
    // The check's worker holds shared state, never the scene.
    o.applicationCheck = [gate = gate,
                          answer = app_answer]() -> UpdateResult<std::optional<AvailableUpdate>> {
      gate->wait();
      return answer;
    };
    auto files = geodata_answer;
    o.geodataCheck = [files]() -> UpdateResult<JsonValue> { return files; };
    o.helper = dir.file("no-helper");
    return UpgradeCoordinator::create(std::move(o));
  }

  static bool idle(const UpgradeCoordinator& c) { return !c.checking() && !c.active(); }

  qorvane::testing::TempDir dir{"qorvane-upgrade-window"};
  // Closed: application checks wait until it opens.
  std::shared_ptr<CheckGate> gate = std::make_shared<CheckGate>();
  std::string runtime;
  std::string bundle;
  std::shared_ptr<MemoryUpgradeSettings> settings = std::make_shared<MemoryUpgradeSettings>();
  UpdateResult<std::optional<AvailableUpdate>> app_answer =
      std::optional<AvailableUpdate>(AvailableUpdate{"v2.0.1", "notes", 3000});
  UpdateResult<JsonValue> geodata_answer =
      *parse_json(R"({"geoip.dat":{"available":true},"geosite.dat":{"available":false},)"
                  R"("country.mmdb":{"available":false}})");
};

}  // namespace qorvane::ui::testing
