// The bundle's real install.sh against a release served over loopback HTTPS:
// checked, staged, verified, installed over a bundle copy and reopened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "QorvaneUI/UpgradeCenter/AppUpdater.h"
#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "upgrade_test_util.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using qorvane::testing::IsolatedEnv;
using qorvane::testing::run_program;
using qorvane::testing::ScriptedAnswer;
using qorvane::testing::TestCa;
using qorvane::testing::TestServer;
using testing::makeBundle;

// The archive every test publishes and serves; the failure texts checked below name it.
const std::string kArchive = releaseArchiveName("1.3.0");
const std::string kDownloads = "/qorvane/qorvane/releases/download/v1.3.0/";

// Runs a bash script in folder and returns its standard output. A failing script records a
// non-fatal test failure with the script and the run details, and its output is still returned.
std::string sh(const std::string& script, const std::string& folder) {
  auto run = run_program("/bin/bash", {"-c", script}, [&] {
    qorvane::testing::RunOptions o;
    o.working_dir = folder;
    return o;
  }());
  EXPECT_TRUE(run.ok()) << script << "\n" << run.describe();
  return run.out;
}

class InstallScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = env_.root().path();
    // A signing key pair for releases, plus an unrelated key that the tampering cases use to sign
    // with the wrong key.
    sh("openssl genpkey -algorithm ed25519 -out private.pem && openssl pkey -in private.pem "
       "-pubout -out public.pem"
       " && openssl genpkey -algorithm ed25519 -out stranger.pem",
       env_.root().mkdir("keys"));
    marker_ = root_ + "/reopened";
    // The bundle the user runs: the built install.sh, no key of its own.
    target_ = root_ + "/apps/Qorvane.app";
    // The target starts at 1.2.0 with the installed install.sh, and its executable only prints
    // old, so it never writes the marker.
    makeBundle(target_, "1.2.0",
               *qorvane::testing::read_file(std::string(QORVANE_BUNDLE_CONTENTS) +
                                            "/Resources/install.sh"),
               "#!/bin/sh\necho old\n");
    // The update log is read from state/Qorvane/Qorvane-update.log under this folder.
    env_.env().set("XDG_STATE_HOME", root_ + "/state");
    // Makes curl trust the test CA, so HTTPS downloads from the loopback server pass certificate
    // checks.
    env_.env().set("CURL_CA_BUNDLE", ca_.write_pem(root_));
    env_.env().set("QORVANE_UPDATE_PUBLIC_KEY", root_ + "/keys/public.pem");
    env_.env().set("QORVANE_RELEASE_OWNER", "qorvane");
    env_.env().set("QORVANE_RELEASE_REPO", "qorvane");
    // The server must be started before server_.url can give the address used for downloads.
    server_.start();
    env_.env().set("QORVANE_RELEASE_DOWNLOAD", server_.url(""));
    // The latest-release answer announces v1.3.0, with an archive of size 1000 and both checksum
    // files uploaded, which is what latestRelease needs to offer an update.
    server_.on(
        "/repos/qorvane/qorvane/releases/latest",
        ScriptedAnswer::json(R"({"draft":false,"prerelease":false,"tag_name":"v1.3.0","assets":[)"
                             R"({"name":")" +
                             kArchive +
                             R"(","state":"uploaded","size":1000},)"
                             R"({"name":"SHA256SUMS.txt","state":"uploaded"},)"
                             R"({"name":"SHA256SUMS.txt.sig","state":"uploaded"}]})"));
  }

  // Makes the release files of a new bundle with its version in the release folder.
  std::string publish(const std::string& version) {
    // Each version gets its own source folder, so publishing a second version does not build over
    // the first one.
    std::string source = root_ + "/src-" + version + "/Qorvane.app";
    // Written whole, then renamed: the test reads the marker as soon as it exists.
    makeBundle(source, version, "",
               "#!/bin/sh\necho \"reopened $(pwd)\" > " + marker_ + ".part && mv " + marker_ +
                   ".part " + marker_ + "\n");
    // The release tool writes the archive, SHA256SUMS.txt and its signature, made with
    // private.pem, into release_folder().
    auto run = run_program(QORVANE_MAKE_RELEASE,
                           {"--bundle", source, "--key", root_ + "/keys/private.pem", "--out",
                            release_folder(), "--platform", QORVANE_RELEASE_PLATFORM});
    EXPECT_TRUE(run.ok()) << run.describe();
    return release_folder();
  }

  std::string release_folder() const { return root_ + "/release"; }

  void serve() {
    for (const char* name : {"SHA256SUMS.txt", "SHA256SUMS.txt.sig"}) serve_file(name);
    serve_file(kArchive);
  }
  void serve_file(const std::string& name) {
    auto content = qorvane::testing::read_file(release_folder() + "/" + name);
    // A file that is absent, such as a signature a tampering step removed, is skipped, so an
    // earlier answer registered for that path stays in place.
    if (!content) return;
    ScriptedAnswer answer = ScriptedAnswer::text(*content);
    answer.content_type = "application/octet-stream";
    server_.on(kDownloads + name, answer);
  }

  AppUpdater updater() {
    // The settings start from the environment set in SetUp, but the bundle and API address are
    // pointed at this test, and a 20 ms stage poll keeps the test quick.
    UpdaterSettings s = UpdaterSettings::fromEnvironment();
    s.bundle = target_;
    s.releaseApi = server_.url("");
    s.stagePoll = 20ms;
    return AppUpdater(s);
  }

  // What is left in the temporary folder, one path a line.
  std::string leftovers() {
    std::string left;
    // Each entry in the isolated temporary folder adds one line, so "" means staging and
    // installing left nothing behind.
    for (const auto& [path, kind] : qorvane::testing::folder_snapshot(env_.tmp()))
      left += path + "\n";
    return left;
  }

  // Members are built in declaration order; ca_ must come before server_ because server_ is given
  // a certificate from ca_.leaf.
  IsolatedEnv env_;
  TestCa ca_;
  TestServer server_{ca_.leaf(qorvane::testing::LeafKind::valid)};
  std::string root_, marker_, target_;
};

TEST_F(InstallScriptTest, ChecksStagesInstallsAndReopens) {
  publish("1.3.0");
  serve();
  AppUpdater app = updater();
  // An ok result with a value means 1.3.0 was accepted as newer than the bundle's 1.2.0 and its
  // files were complete.
  auto found = app.latestRelease();
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());

  std::vector<UpgradeProgress> samples;
  auto staged = app.stage(**found, [&](const UpgradeProgress& p) { samples.push_back(p); });
  ASSERT_TRUE(staged.ok()) << staged.error().message;
  EXPECT_TRUE(qorvane::testing::path_exists(*staged + "/Qorvane.app/Contents/MacOS/Qorvane"));
  EXPECT_TRUE(qorvane::testing::path_exists(*staged + "/install.sh"));
  // The downloaded archive is gone after staging; only the unpacked bundle and install.sh stay.
  EXPECT_FALSE(qorvane::testing::path_exists(*staged + "/app.zip"));
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.back().phase, "Verifying signature and preparing install…");

  // The installer waits for the process to end before it touches anything.
  qorvane::testing::BackgroundProcess running("sleep", {"1"}, {}, root_ + "/sleep.log");
  ASSERT_TRUE(app.installStaged(*staged, running.pid()).ok());
  // While the sleep is still running, the bundle must still report 1.2.0, and the new executable
  // must not have been started.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.currentVersion(), "1.2.0");
  EXPECT_FALSE(qorvane::testing::path_exists(marker_));
  ASSERT_TRUE(running.wait_exit(5s));

  // The marker only appears once the new bundle's executable is launched; on timeout, the update
  // log is printed to explain why.
  ASSERT_TRUE(testing::waitFor([&] { return qorvane::testing::path_exists(marker_); }, 15s))
      << *qorvane::testing::read_file(root_ + "/state/Qorvane/Qorvane-update.log");
  EXPECT_EQ(app.currentVersion(), "1.3.0");
  // The reopened executable ran with / as its working folder.
  EXPECT_EQ(*qorvane::testing::read_file(marker_), "reopened /\n");
  std::string log = *qorvane::testing::read_file(root_ + "/state/Qorvane/Qorvane-update.log");
  // Waits for the log to end with a done line before the leftover check, since the script can
  // still be tidying up after reopening the app.
  ASSERT_TRUE(testing::waitFor([&] {
    log = *qorvane::testing::read_file(root_ + "/state/Qorvane/Qorvane-update.log");
    return log.find(" done\n") != std::string::npos;
  }));
  EXPECT_EQ(leftovers(), "");
  // Only the new bundle is left beside the target.
  auto apps = qorvane::testing::folder_snapshot(root_ + "/apps");
  // rfind at 0 tests that each entry starts with Qorvane.app, so no copy of the old bundle is left
  // in apps.
  for (const auto& [path, kind] : apps) EXPECT_EQ(path.rfind("Qorvane.app", 0), 0u) << path;
}

TEST_F(InstallScriptTest, ReleaseFilesHaveTheFixedForms) {
  std::string folder = publish("1.3.0");
  std::string sums = *qorvane::testing::read_file(folder + "/SHA256SUMS.txt");
  // One line: 64 hex digits, two spaces, the archive name and a newline.
  EXPECT_EQ(sums.size(), 64 + 2 + kArchive.size() + 1);
  EXPECT_EQ(sums.substr(64), "  " + kArchive + "\n");
  // The signature is the 64 raw bytes of an ed25519 signature.
  EXPECT_EQ(qorvane::testing::read_file(folder + "/SHA256SUMS.txt.sig")->size(), 64u);
  // Every entry in the archive sits under a single top-level Qorvane.app folder.
  EXPECT_EQ(sh("unzip -Z1 " + kArchive + " | cut -d/ -f1 | sort -u", folder), "Qorvane.app\n");
  // Verifiable by openssl alone.
  sh("openssl pkeyutl -verify -pubin -inkey " + root_ +
         "/keys/public.pem -rawin -in SHA256SUMS.txt -sigfile "
         "SHA256SUMS.txt.sig",
     folder);
}

TEST_F(InstallScriptTest, UnverifiedReleasesLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    std::string version;  // of the bundle inside the archive
    std::string tamper;   // run in the release folder after publishing
    std::string explanation;
  };
  const std::string key = root_ + "/keys/private.pem";
  const std::string stranger = root_ + "/keys/stranger.pem";
  // Signing again with the real key after editing the list, so the signature check passes and only
  // the later check can fail.
  const std::string resign =
      "openssl pkeyutl -sign -rawin -inkey " + key + " -in SHA256SUMS.txt -out SHA256SUMS.txt.sig";
  // The sed case changes the archive's line to name other-<archive>. The last case publishes 1.2.9
  // under the 1.3.0 archive name, with a fresh checksum and signature, so only the check of the
  // version inside the archive fails.
  const Case cases[] = {
      {"changed archive", "1.3.0", "printf x >> " + kArchive,
       "The checksum of " + kArchive + " does not match."},
      {"signed by another key", "1.3.0",
       "openssl pkeyutl -sign -rawin -inkey " + stranger +
           " -in SHA256SUMS.txt -out SHA256SUMS.txt.sig",
       "The signature of SHA256SUMS.txt is not valid."},
      {"list changed after signing", "1.3.0", "echo >> SHA256SUMS.txt",
       "The signature of SHA256SUMS.txt is not valid."},
      {"missing signature", "1.3.0", "rm SHA256SUMS.txt.sig", "Download failed: "},
      {"no line for the archive", "1.3.0", "sed -i 's/  /  other-/' SHA256SUMS.txt && " + resign,
       "SHA256SUMS.txt has no checksum line for " + kArchive + "."},
      {"another version inside", "1.2.9",
       "mv " + releaseArchiveName("1.2.9") + " " + kArchive + " && sha256sum " + kArchive +
           " > SHA256SUMS.txt && " + resign,
       kArchive + " holds version 1.2.9, not 1.3.0."},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty release folder, so nothing from an earlier case is still
    // served.
    sh("rm -rf " + release_folder(), root_);
    publish(c.version);
    sh(c.tamper, release_folder());
    // Both checksum paths answer 404 first, then serve() replaces whichever files still exist, so
    // a removed signature yields a download failure.
    for (const char* name : {"SHA256SUMS.txt", "SHA256SUMS.txt.sig"})
      server_.on(kDownloads + name, ScriptedAnswer::text("", 404));
    serve();
    auto snapshot = qorvane::testing::folder_snapshot(root_ + "/apps");
    // Builds the update directly instead of calling latestRelease, and passes no progress
    // callback.
    auto staged = updater().stage(AvailableUpdate{"v1.3.0", "", 1000}, nullptr);
    ASSERT_FALSE(staged.ok()) << c.name;
    EXPECT_EQ(
        staged.error().message.rfind(
            "Downloading or verifying the update failed; the current version still works.\n", 0),
        0u)
        << c.name;
    EXPECT_NE(staged.error().message.find(c.explanation), std::string::npos)
        << c.name << ": " << staged.error().message;
    EXPECT_EQ(leftovers(), "") << c.name;
    // A failed stage must leave the apps folder exactly as it was before staging.
    EXPECT_EQ(qorvane::testing::folder_snapshot(root_ + "/apps"), snapshot) << c.name;
  }
}

TEST_F(InstallScriptTest, StagingTimeOutRemovesTheWorkFolder) {
  publish("1.3.0");
  serve();
  // The archive is sent as 10-byte chunks every 100 ms, about 100 bytes a second, so unless the
  // archive is under about 150 bytes it cannot finish within the 1.5 s limit.
  ScriptedAnswer slow =
      ScriptedAnswer::text(*qorvane::testing::read_file(release_folder() + "/" + kArchive));
  slow.chunked = true;
  slow.chunk_size = 10;
  slow.delay_between_chunks = 100ms;
  server_.on(kDownloads + kArchive, slow);
  // Reusing updater()'s settings keeps the test's bundle, server address and poll interval; only
  // the stage limit changes.
  UpdaterSettings s = updater().settings();
  s.stageLimit = 1500ms;
  auto staged = AppUpdater(s).stage(AvailableUpdate{"v1.3.0", "", 1000}, nullptr);
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().message, "Update timed out. Check your network and try again.");
  // Removing the work folder may finish after stage returns, so the check waits for it.
  EXPECT_TRUE(testing::waitFor([&] { return leftovers().empty(); }, 5s)) << leftovers();
}

}  // namespace
}  // namespace qorvane::ui
