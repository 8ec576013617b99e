/*
 * Tests UpgradeCoordinator, which keeps a row per component, such as the application and the rule
 * data files, checks for updates and runs upgrades. make builds each coordinator over in-memory
 * settings and a clock that tests move through now_. It also uses a scripted application check and
 * either a scripted rule data check or a fake helper script whose JSON lines form the helper's
 * output. Checks and runs happen in the background, so tests wait with waitFor until the
 * coordinator is idle. Stored flags, tags and dates carry state from one coordinator to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "QorvaneUI/UpgradeCenter/UpgradeCoordinator.h"
#include "QorvaneUI/UpgradeCenter/UpgradeProcess.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "upgrade_test_util.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using qorvane::testing::IsolatedEnv;
using testing::Lang;
using testing::UseLanguage;
using testing::waitFor;

using C = UpgradeComponent;

// In this rule data result geoip has an update, geosite has none, and country.mmdb is available
// without a modified time. Tests expect these as new data, up to date and a stored mmdb flag.
const std::string kFiles =
    R"({"geoip.dat":{"available":true,"modified":1},"geosite.dat":{"available":false,"modified":null},)"
    R"("country.mmdb":{"available":true}})";

AvailableUpdate update(const std::string& tag) {
  // The third value reappears as the application row's progress total of 3000.
  return AvailableUpdate{tag, "notes", 3000};
}

// A coordinator over memory settings, a fixed clock and scripted checks.
class CoordinatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<UpgradeCoordinator> make(std::string running = "1.2.0") {
    // Rebuilds the fake bundle at the running version with the current installer script, so the
    // version comparison and staging use them.
    bundle_ = env_.root().file("apps/Qorvane.app");
    testing::makeBundle(bundle_, running, installer_);
    UpdaterSettings s;
    s.bundle = bundle_;
    // A short staging poll keeps the application runs quick.
    s.stagePoll = 20ms;
    UpgradeCoordinatorOptions o;
    o.directory = env_.runtime();
    o.settings = settings_;
    o.updater = std::make_shared<AppUpdater>(s);
    // Counts calls so tests can see that a second check was not started.
    o.applicationCheck = [this]() -> UpdateResult<std::optional<AvailableUpdate>> {
      ++app_checks_;
      return app_answer_;
    };
    // Without a scripted answer, the coordinator runs the helper at helper_ for the rule data
    // check.
    if (scripted_geodata_) o.geodataCheck = [this]() { return geodata_answer_; };
    o.helper = helper_;
    o.geodataUpdateLimit = update_limit_;
    // All stored times come from now_, so tests move time by changing it.
    o.clock = [this] { return now_; };
    auto coordinator = UpgradeCoordinator::create(std::move(o));
    // Holds the coordinator weakly, since a strong capture in its own callback would keep it alive
    // forever.
    coordinator->onChange = [this, weak = std::weak_ptr<UpgradeCoordinator>(coordinator)] {
      ++changes_;
      if (auto c = weak.lock()) messages_.push_back(c->row(watched_).message);
    };
    return coordinator;
  }

  // A helper script that prints lines and ends with a status.
  void fakeHelper(const std::string& body) {
    // Each call overwrites the script. Its first line saves the arguments to helper-args for later
    // checks, and mode 0755 makes it runnable.
    helper_ = env_.root().file("bin/qorvane-helper");
    qorvane::testing::write_file(
        helper_, "#!/bin/bash\necho \"$@\" > " + env_.root().file("helper-args") + "\n" + body,
        0755);
  }

  static bool idle(const std::shared_ptr<UpgradeCoordinator>& c) {
    // True when neither a check nor a run is in progress.
    return !c->checking() && !c->active();
  }

  IsolatedEnv env_;
  std::shared_ptr<MemoryUpgradeSettings> settings_ = std::make_shared<MemoryUpgradeSettings>();
  // By default the check succeeds and finds no release.
  UpdateResult<std::optional<AvailableUpdate>> app_answer_ = std::optional<AvailableUpdate>();
  UpdateResult<JsonValue> geodata_answer_ = *parse_json(kFiles);
  bool scripted_geodata_ = true;
  std::string helper_;
  // By default the installer fails, so staging never succeeds unless a test replaces it.
  std::string installer_ = "#!/bin/bash\nexit 1\n";
  std::string bundle_;
  std::chrono::milliseconds update_limit_ = 30s;
  SystemTime now_ = SystemTime(std::chrono::milliseconds(1797235200000));
  int app_checks_ = 0;
  int changes_ = 0;
  // The row whose message onChange records.
  C watched_ = C::geoip;
  std::vector<std::string> messages_;
};

TEST_F(CoordinatorTest, StartsFromTheStoredFlags) {
  // With only a stored flag, the geosite row is available before any check. Without lastCheck the
  // other rows read "Not checked yet".
  settings_->setFlag("QorvaneUpgrade.available.geosite", true);
  auto c = make();
  EXPECT_EQ(c->row(C::application).message, "Not checked yet");
  EXPECT_EQ(c->row(C::geosite).message, "Update available");
  EXPECT_TRUE(c->row(C::geosite).available);
  EXPECT_TRUE(c->hasUpdates());
  EXPECT_EQ(c->lastCheck(), std::nullopt);

  // With a stored last check, rows without a flag read as up to date as of that check.
  settings_->setDate("QorvaneUpgrade.lastCheck", now_);
  c = make();
  EXPECT_EQ(c->row(C::geoip).message, "Up to date as of last check");
  EXPECT_EQ(c->lastCheck(), now_);
}

TEST_F(CoordinatorTest, StoredReleaseThisBuildAlreadyIs) {
  // The stored tag names the running version. The coordinator clears the stored flag but keeps the
  // tag, and offers no version.
  settings_->setText("QorvaneUpgrade.availableTag", "v1.2.0");
  settings_->setFlag("QorvaneUpgrade.available.application", true);
  auto c = make("1.2.0");
  EXPECT_FALSE(c->row(C::application).available);
  EXPECT_EQ(settings_->flag("QorvaneUpgrade.available.application"), false);
  EXPECT_EQ(c->row(C::application).message, "This version is up to date");
  EXPECT_EQ(settings_->text("QorvaneUpgrade.availableTag"), "v1.2.0");
  EXPECT_EQ(c->availableApplicationVersion(), std::nullopt);

  settings_->setFlag("QorvaneUpgrade.available.application", true);
  // A running 1.1.9 is older than v1.2.0, so the row stays available and the version drops its
  // leading v.
  c = make("1.1.9");
  EXPECT_TRUE(c->row(C::application).available);
  EXPECT_EQ(c->row(C::application).message, "Update available");
  EXPECT_EQ(c->availableApplicationVersion(), "1.2.0");

  // Flag without a tag: an empty version; an unusable running version changes nothing.
  settings_->remove("QorvaneUpgrade.availableTag");
  EXPECT_EQ(make("1.1.9")->availableApplicationVersion(), "");
  settings_->setText("QorvaneUpgrade.availableTag", "v1.0.0");
  // An empty running version can't be compared, so the stored flag is taken as it is.
  EXPECT_TRUE(make("")->row(C::application).available);
}

TEST_F(CoordinatorTest, CheckRecordsAttemptAndResults) {
  app_answer_ = std::optional<AvailableUpdate>(update("v2.0.1"));
  auto c = make();
  // check returns at once and works in the background. The second call finds it still checking and
  // is ignored, so the application check runs once.
  c->check();
  SystemTime started = now_;
  now_ += 5s;
  c->check();  // a second call while checking does nothing
  EXPECT_TRUE(c->checking());
  EXPECT_TRUE(c->row(C::mmdb).checking);
  EXPECT_EQ(c->row(C::application).message, "Checking…");
  // lastAttempt records when the check started, before the clock moved five seconds.
  EXPECT_EQ(settings_->date("QorvaneUpgrade.lastAttempt"), started);
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  EXPECT_EQ(app_checks_, 1);
  // There are two changes, one when the check began and one when it ended.
  EXPECT_EQ(changes_, 2);

  EXPECT_FALSE(c->row(C::mmdb).checking);
  EXPECT_EQ(c->row(C::application).message, "Version 2.0.1 is available");
  EXPECT_EQ(c->availableApplicationVersion(), "2.0.1");
  EXPECT_EQ(settings_->text("QorvaneUpgrade.availableTag"), "v2.0.1");
  EXPECT_EQ(c->row(C::geoip).message, "New rule data available");
  EXPECT_EQ(c->row(C::geosite).message, "Up to date");
  EXPECT_EQ(settings_->flag("QorvaneUpgrade.available.geosite"), false);
  EXPECT_EQ(settings_->flag("QorvaneUpgrade.available.mmdb"), true);
  // lastCheck is set at completion, so it carries the moved clock.
  EXPECT_EQ(c->lastCheck(), now_);

  // No release any more: the flag and the stored tag go.
  app_answer_ = std::optional<AvailableUpdate>();
  c->check();
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  EXPECT_EQ(c->row(C::application).message, "Up to date");
  EXPECT_EQ(settings_->text("QorvaneUpgrade.availableTag"), std::nullopt);
  EXPECT_EQ(c->availableApplicationVersion(), std::nullopt);
}

TEST_F(CoordinatorTest, FailedApplicationPartKeepsTheReleaseAndTheLastCheck) {
  app_answer_ = std::optional<AvailableUpdate>(update("v2.0.1"));
  auto c = make();
  c->check();
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  SystemTime first = now_;

  now_ += 1h;
  // The application part fails while the rule data part succeeds.
  app_answer_ = fail(AppUpdateError{"GitHub is rate-limiting requests. Please try again later."});
  geodata_answer_ =
      *parse_json(R"({"geoip.dat":{"available":false},"geosite.dat":{"available":true}})");
  c->check();
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  EXPECT_EQ(c->row(C::application).message,
            "GitHub is rate-limiting requests. Please try again later.");
  // The earlier release and its available flag survive the failure.
  EXPECT_TRUE(c->row(C::application).available);
  ASSERT_TRUE(c->release());
  EXPECT_EQ(c->release()->tag, "v2.0.1");
  EXPECT_EQ(c->row(C::geoip).message, "Up to date");
  EXPECT_EQ(c->row(C::geosite).message, "New rule data available");
  // An entry without "country.mmdb": its row cannot be read, its flag stays.
  EXPECT_EQ(c->row(C::mmdb).message, "Could not read the check result. Please try again.");
  EXPECT_TRUE(c->row(C::mmdb).available);
  // The failed application part leaves lastCheck at the first check, while lastAttempt still moves
  // on.
  EXPECT_EQ(c->lastCheck(), first);
  EXPECT_EQ(c->lastAttempt(), now_);
}

TEST_F(CoordinatorTest, MissingRuleDataEntryStillCompletesTheCheck) {
  // A non-bool available and a missing entry each give the unreadable text for their row. The
  // check still completes and sets lastCheck.
  geodata_answer_ =
      *parse_json(R"({"geoip.dat":{"available":true},"geosite.dat":{"available":"yes"}})");
  auto c = make();
  c->check();
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  EXPECT_EQ(c->row(C::geoip).message, "New rule data available");
  EXPECT_EQ(c->row(C::geosite).message, "Could not read the check result. Please try again.");
  EXPECT_EQ(c->row(C::mmdb).message, "Could not read the check result. Please try again.");
  EXPECT_EQ(c->lastCheck(), now_);
}

TEST_F(CoordinatorTest, HelperCheckOutputs) {
  // In this test, rule data checks go through the fake helper.
  scripted_geodata_ = false;
  const std::string failed = "Rule data check failed. Check your network and try again.";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> messages;  // geoip, geosite, mmdb
  };
  // The later checked line with a files object wins over an earlier one, and lines that aren't
  // JSON objects are skipped. An error line gives its message to all three rows, and a non-zero
  // exit discards any checked line. A last checked line without a files object, or with files that
  // isn't an object, gives the generic failure.
  const Case cases[] = {
      {"the later checked line counts",
       "echo '{\"event\":\"checked\",\"files\":{}}'\necho '[1]'\necho\necho 'not json'\n"
       "echo '{\"event\":\"checked\",\"files\":" +
           kFiles + "}'\n",
       {"New rule data available", "Up to date", "New rule data available"}},
      {"error line without a checked line",
       "echo '{\"event\":\"progress\"}'\necho '{\"event\":\"error\",\"message\":\"X\"}'\n",
       {"X", "X", "X"}},
      {"non-zero status ignores a checked line",
       "echo '{\"event\":\"checked\",\"files\":" + kFiles +
           "}'\necho '{\"event\":\"error\",\"message\":\"Y\"}'\nexit 1\n",
       {"Y", "Y", "Y"}},
      {"non-zero status without a message",
       "echo '{\"event\":\"checked\",\"files\":" + kFiles + "}'\nexit 1\n",
       {failed, failed, failed}},
      {"files not an object",
       "echo '{\"event\":\"checked\",\"files\":[]}'\n",
       {failed, failed, failed}},
      {"the search stops at the last checked line",
       "echo '{\"event\":\"checked\",\"files\":" + kFiles + "}'\necho '{\"event\":\"checked\"}'\n",
       {failed, failed, failed}},
  };
  for (const Case& c : cases) {
    fakeHelper(c.script);
    auto coordinator = make();
    coordinator->check();
    ASSERT_TRUE(waitFor([&] { return idle(coordinator); })) << c.name;
    std::vector<std::string> messages;
    for (C component : {C::geoip, C::geosite, C::mmdb})
      messages.push_back(coordinator->row(component).message);
    EXPECT_EQ(messages, c.messages) << c.name;
  }
  // helper-args holds the last case's arguments, which are the same for every check.
  EXPECT_EQ(*qorvane::testing::read_file(env_.root().file("helper-args")),
            "geodata --home " + env_.runtime() + " --check --json\n");

  // No helper at all: the reinstall text without a process.
  settings_->remove("QorvaneUpgrade.lastCheck");
  // Earlier cases stored a lastCheck in the shared settings. With it removed, the final assertion
  // shows that a missing helper records none.
  helper_ = env_.root().file("bin/missing");
  auto coordinator = make();
  coordinator->check();
  ASSERT_TRUE(waitFor([&] { return idle(coordinator); }));
  EXPECT_EQ(coordinator->row(C::geoip).message,
            "Runtime components aren't ready. Please reinstall the app.");
  EXPECT_EQ(coordinator->lastCheck(), std::nullopt);
}

TEST_F(CoordinatorTest, ParseJsonLinesKeepsObjectsOnly) {
  // Lines split on line feeds, and a trailing carriage return is dropped. Blank lines, arrays,
  // strings and broken JSON are skipped, and the last line needs no line feed.
  auto objects =
      UpgradeCoordinator::parseJSONLines("\n[1]\n{\"a\":1}\r\n\"text\"\n{broken\n{\"b\":2}");
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(to_json_text(objects[0]), R"({"a":1})");
  EXPECT_EQ(to_json_text(objects[1]), R"({"b":2})");
}

TEST_F(CoordinatorTest, AutomaticCheckEveryDay) {
  struct Case {
    std::optional<std::chrono::seconds> since;
    bool due;
  };
  const Case cases[] = {
      {std::nullopt, true}, {86399s, false}, {86400s, true}, {-60s, true}, {0s, false}};
  for (const Case& k : cases) {
    settings_->remove("QorvaneUpgrade.lastAttempt");
    if (k.since) settings_->setDate("QorvaneUpgrade.lastAttempt", now_ - *k.since);
    auto c = make();
    c->automaticCheck();
    EXPECT_EQ(c->checking(), k.due) << (k.since ? k.since->count() : -1);
    // Lets each started check finish before the next case builds a coordinator on the same
    // settings.
    ASSERT_TRUE(waitFor([&] { return idle(c); }));
  }
}

TEST_F(CoordinatorTest, PreviewRows) {
  auto c = make();
  // Preview states set rows directly; here the application row is active with sample progress. As
  // the end of the test shows, they fire no onChange and store nothing.
  c->preparePreview(true, true);
  EXPECT_EQ(c->active(), C::application);
  EXPECT_EQ(c->row(C::application).progress, (UpgradeProgress{20000000, 57000000, "Downloading…"}));
  EXPECT_EQ(c->row(C::application).message, "A new version is available");
  EXPECT_FALSE(c->row(C::geoip).available);
  EXPECT_TRUE(c->row(C::geosite).available);
  EXPECT_EQ(c->row(C::mmdb).message, "Up to date");

  // This form makes geoip active with a progress total of 0.
  c->preparePreview(true, false, false);
  EXPECT_EQ(c->active(), C::geoip);
  EXPECT_FALSE(c->row(C::application).working);
  EXPECT_EQ(c->row(C::geoip).progress, (UpgradeProgress{5800000, 0, "Downloading…"}));

  c->preparePreview(false, false);
  EXPECT_EQ(c->active(), std::nullopt);
  EXPECT_EQ(changes_, 0);
  EXPECT_EQ(settings_->text("QorvaneUpgrade.available.application"), std::nullopt);
}

// -------------------------------------------------------------------- runs

TEST_F(CoordinatorTest, RuleDataRunShowsProgressAndClearsTheFlag) {
  // The flag that the successful run must clear.
  settings_->setFlag("QorvaneUpgrade.available.geoip", true);
  fakeHelper(
      "echo "
      "'{\"event\":\"progress\",\"phase\":\"downloading\",\"file\":\"geoip.dat\",\"downloaded\":"
      "20000000,"
      "\"total\":57000000}'\nsleep 0.4\n"
      "echo '{\"event\":\"progress\",\"phase\":\"validating\"}'\nsleep 0.4\n"
      "echo '{\"event\":\"progress\",\"phase\":\"backup\"}'\n"
      "echo '{\"event\":\"progress\",\"phase\":\"installing\",\"downloaded\":\"x\"}'\nsleep 0.2\n"
      "echo '{\"event\":\"complete\",\"message\":\"done\"}'\n");
  auto c = make();
  std::vector<std::string> lines;
  c->onChange = [&] {
    lines.push_back(c->row(C::geoip).progress ? c->row(C::geoip).progress->text()
                                              : c->row(C::geoip).message);
  };
  // Starting shows the preparing text at once, before the helper prints anything.
  c->startUpgrade(C::geoip);
  EXPECT_EQ(c->active(), C::geoip);
  EXPECT_EQ(c->row(C::geoip).message, "Preparing download…");
  // While a run is active, check and a second start are ignored.
  c->check();
  c->startUpgrade(C::geosite);
  EXPECT_FALSE(c->checking());
  EXPECT_FALSE(c->row(C::geosite).working);
  ASSERT_TRUE(waitFor([&] { return idle(c); }));

  // One entry appears per change. 20000000 of 57000000 bytes is 35 %, shown as 20.0 MB / 57.0 MB.
  // The validating line has no byte counts and keeps the earlier ones, and the installing line's
  // non-numeric downloaded shows no counts.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Preparing download…",
                       "Downloading… 35% · 20.0 MB / 57.0 MB",
                       "Validating rule format… 35% · 20.0 MB / 57.0 MB",
                       "Downloading…",
                       "Saving…",
                       "Updated · takes effect after restarting the proxy",
                   }));
  EXPECT_FALSE(c->row(C::geoip).available);
  EXPECT_EQ(settings_->flag("QorvaneUpgrade.available.geoip"), false);
  // The run asks the helper for only the file of the chosen row.
  EXPECT_EQ(*qorvane::testing::read_file(env_.root().file("helper-args")),
            "geodata --home " + env_.runtime() + " --json --files geoip.dat\n");
}

TEST_F(CoordinatorTest, RuleDataRunFailures) {
  // The flag must survive every failed run.
  settings_->setFlag("QorvaneUpgrade.available.mmdb", true);
  struct Case {
    const char* name;
    std::string script;
    std::string message;
    int samples;
  };
  const Case cases[] = {
      {"last message", "echo '{\"event\":\"error\",\"message\":\"Checksum mismatch\"}'\nexit 1\n",
       "Checksum mismatch", 0},
      {"no message", "echo '{\"event\":\"progress\"}'\nexit 2\n",
       "Update failed; the previous rule data was kept.", 1},
      // Without its line feed the last line is no progress, but it is the last object.
      {"unfinished line", "printf '{\"event\":\"progress\",\"message\":\"half\"}'\nexit 1\n",
       "half", 0},
  };
  watched_ = C::mmdb;
  for (const Case& k : cases) {
    fakeHelper(k.script);
    auto c = make();
    // Counting starts after construction, so it covers only the run.
    changes_ = 0;
    c->startUpgrade(C::mmdb);
    ASSERT_TRUE(waitFor([&] { return idle(c); })) << k.name;
    EXPECT_EQ(c->row(C::mmdb).message, k.message) << k.name;
    // Two changes for start and end, plus one for each progress line shown.
    EXPECT_EQ(changes_, 2 + k.samples) << k.name;
    EXPECT_TRUE(c->row(C::mmdb).available) << k.name;
    EXPECT_FALSE(c->row(C::mmdb).working);
    EXPECT_EQ(c->row(C::mmdb).progress, std::nullopt);
  }

  // A missing helper gives the system's text for ENOENT.
  helper_ = env_.root().file("bin/missing");
  auto c = make();
  c->startUpgrade(C::mmdb);
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  EXPECT_EQ(c->row(C::mmdb).message, systemErrorText(ENOENT));
}

TEST_F(CoordinatorTest, RuleDataRunPastItsLimitEndsTheHelper) {
  std::string pid_file = env_.root().file("helper-pid");
  // With a one-second limit, the run must end with the timeout text. expectBothGone must then
  // succeed within five seconds.
  fakeHelper(testing::stubbornChildren(pid_file));
  update_limit_ = 1s;
  auto c = make();
  c->startUpgrade(C::geosite);
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  EXPECT_EQ(c->row(C::geosite).message, "Update timed out. Check your network and try again.");
  testing::expectBothGone(pid_file, 5s);
}

TEST_F(CoordinatorTest, ApplicationWithoutAReleaseChecksFirst) {
  auto c = make();
  // With no release known, starting the application upgrade runs a check instead, and no row
  // becomes active.
  c->startUpgrade(C::application);
  EXPECT_TRUE(c->checking());
  EXPECT_EQ(c->active(), std::nullopt);
  EXPECT_EQ(c->row(C::application).message, "Checking…");
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
}

class ApplicationRunTest : public CoordinatorTest {
 protected:
  void SetUp() override {
    // The installer announces its work folder and writes a 1000-byte download. It then reports a
    // verify phase, stages a copy of itself as install.sh and prints the staged folder.
    installer_ =
        "#!/bin/bash\nw=$(mktemp -d \"$TMPDIR/qorvane-install.XXXXXX\")\necho \"QORVANE_WORK=$w\"\n"
        "head -c 1000 /dev/zero > \"$w/app.zip\"\nsleep 0.2\necho QORVANE_PHASE=verify\nsleep 0.2\n"
        "cp \"$0\" \"$w/install.sh\"\necho \"QORVANE_STAGED=$w\"\n";
    // v1.3.0 is newer than the running 1.2.0, so the check finds a release.
    app_answer_ = std::optional<AvailableUpdate>(update("v1.3.0"));
    watched_ = C::application;
  }

  std::shared_ptr<UpgradeCoordinator> found() {
    auto c = make();
    c->check();
    EXPECT_TRUE(waitFor([&] { return idle(c); }));
    // Cleared so that only the run's messages remain.
    messages_.clear();
    return c;
  }
};

TEST_F(ApplicationRunTest, StagedCopyGoesToTheHandOver) {
  auto c = found();
  std::string handed;
  c->onApplicationReady = [&](const std::string& folder) -> UpdateResult<void> {
    handed = folder;
    return {};
  };
  c->startUpgrade(C::application);
  // Waits for the handover rather than for idle, because after a successful handover the row stays
  // active.
  ASSERT_TRUE(waitFor([&] { return !handed.empty(); }));
  // The application is about to quit: nothing more changes.
  EXPECT_EQ(c->active(), C::application);
  EXPECT_TRUE(qorvane::testing::path_exists(handed + "/install.sh"));
  EXPECT_EQ(messages_.front(), "Preparing download…");
  EXPECT_NE(std::find(messages_.begin(), messages_.end(), "Downloading…"), messages_.end());
  EXPECT_EQ(messages_.back(), "Verifying signature and preparing install…");
  // The total comes from the release's size of 3000, not from the 1000 bytes written.
  EXPECT_EQ(c->row(C::application).progress->total, 3000);
}

TEST_F(ApplicationRunTest, FailedOrMissingHandOverRemovesTheStagedCopy) {
  auto c = found();
  std::string handed;
  c->onApplicationReady = [&](const std::string& folder) -> UpdateResult<void> {
    handed = folder;
    // A failing handover removes the staged folder and leaves the release available.
    return fail(AppUpdateError{"The app's folder isn't writable."});
  };
  c->startUpgrade(C::application);
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  EXPECT_EQ(c->row(C::application).message, "The app's folder isn't writable.");
  EXPECT_FALSE(qorvane::testing::path_exists(handed));
  EXPECT_TRUE(c->row(C::application).available);

  // With no handler the run fails with the installer text, and no work folder is left in the
  // temporary directory.
  c->onApplicationReady = nullptr;
  c->startUpgrade(C::application);
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  EXPECT_EQ(c->row(C::application).message, "Could not start the installer. Please try again.");
  EXPECT_TRUE(qorvane::testing::folder_snapshot(env_.tmp()).empty());
}

TEST_F(ApplicationRunTest, StagingFailureIsShownOnTheRow) {
  // The installer's output is appended after the fixed failure text.
  installer_ = "#!/bin/bash\necho 'Download failed: no route'\nexit 1\n";
  auto c = found();
  c->startUpgrade(C::application);
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  EXPECT_EQ(c->row(C::application).message,
            "Downloading or verifying the update failed; the current version still "
            "works.\nDownload failed: no route\n");
}

TEST_F(CoordinatorTest, MessagesKeepTheLanguageOfTheirMoment) {
  // Messages take the language current when they are set. The zh texts stay after switching to en
  // until the check's result replaces them.
  UseLanguage zh(Lang::zh);
  auto c = make();
  EXPECT_EQ(c->row(C::geoip).message, "尚未检查");
  c->check();
  EXPECT_EQ(c->row(C::geoip).message, "正在检查…");
  UseLanguage en(Lang::en);
  ASSERT_TRUE(waitFor([&] { return idle(c); }));
  EXPECT_EQ(c->row(C::geoip).message, "New rule data available");
}

}  // namespace
}  // namespace qorvane::ui
