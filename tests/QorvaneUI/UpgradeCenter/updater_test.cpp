/*
 * Tests for the application updater at three points. First, it checks the latest release over
 * HTTPS against a loopback server trusted through a test CA. Second, it stages an update by
 * running the bundle's install.sh, here a fake script. Third, it hands a staged folder to its
 * installer. Each fixture isolates the environment and temporary folder; the release fixture also
 * starts a TLS server and points CURL_CA_BUNDLE at the test root. The staging fixture rewrites the
 * bundle for each installer script, and the hand-over fixture prepares a staged folder with a
 * recording installer. Fake installers report through QORVANE_WORK, QORVANE_PHASE and
 * QORVANE_STAGED lines on their output, and each refused case is checked by the message the user
 * sees.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "QorvaneUI/UpgradeCenter/AppUpdater.h"
#include "QorvaneUI/UpgradeCenter/UpgradeProcess.h"
#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "upgrade_test_util.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using qorvane::testing::IsolatedEnv;
using qorvane::testing::ScriptedAnswer;
using qorvane::testing::TestCa;
using qorvane::testing::TestServer;
using testing::makeBundle;

// Request path for the qorvane/qorvane repository, matching the owner and repository that
// updater() sets.
const char kLatest[] = "/repos/qorvane/qorvane/releases/latest";

// Builds a release JSON for a tag such as "v1.3.0". The tag minus its first character names the
// archive through releaseArchiveName. The archive's size of 4096 is what latestRelease reports as
// downloadSize. Checksum and signature assets are listed beside it.
std::string releaseBody(const std::string& tag) {
  std::string version = tag.substr(1);
  return R"({"draft":false,"prerelease":false,"tag_name":")" + tag +
         R"(","body":"Notes","assets":[)" + R"({"name":")" + releaseArchiveName(version) +
         R"(","state":"uploaded","size":4096},)" +
         R"({"name":"SHA256SUMS.txt","state":"uploaded","size":100},)"
         R"({"name":"SHA256SUMS.txt.sig","state":"uploaded","size":64}]})";
}

// A bundle copy, a test CA trusted through CURL_CA_BUNDLE and an HTTPS
// release service on loopback.
class ReleaseCheckTest : public ::testing::Test {
 protected:
  // The bundle claims version 1.2.0, which the checks below expect in the User-Agent and compare
  // against to decide what is newer.
  void SetUp() override {
    bundle_ = env_.root().file("apps/Qorvane.app");
    makeBundle(bundle_, "1.2.0", "#!/bin/bash\n");
    env_.env().set("CURL_CA_BUNDLE", ca_.write_pem(env_.root().path()));
    server_.start();
  }

  // stall and total become checkStall and checkTotal. Only the timeout test shortens them; the
  // defaults match what fromEnvironment is expected to give.
  AppUpdater updater(std::chrono::milliseconds stall = 25s, std::chrono::milliseconds total = 30s) {
    UpdaterSettings s;
    s.bundle = bundle_;
    s.releaseApi = server_.url("");
    s.owner = "qorvane";
    s.repository = "qorvane";
    s.checkStall = stall;
    s.checkTotal = total;
    return AppUpdater(s);
  }

  IsolatedEnv env_;
  TestCa ca_;
  // The server presents a valid leaf issued by ca_. It is accepted while CURL_CA_BUNDLE names
  // ca_'s root and refused under another root.
  TestServer server_{ca_.leaf(qorvane::testing::LeafKind::valid)};
  std::string bundle_;
};

// The request must be a single GET with the GitHub JSON Accept header and a User-Agent built from
// the bundle version, carrying no cookie and no credentials.
TEST_F(ReleaseCheckTest, SendsItsHeadersAndReadsTheRelease) {
  server_.on(kLatest, ScriptedAnswer::json(releaseBody("v1.3.0")));
  auto found = updater().latestRelease();
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->tag, "v1.3.0");
  EXPECT_EQ((*found)->downloadSize, 4096);
  auto seen = server_.requests_for(kLatest);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[0].header("User-Agent"), "Qorvane/1.2.0");
  EXPECT_FALSE(seen[0].has_header("Cookie"));
  EXPECT_FALSE(seen[0].has_header("Authorization"));

  // The same version is no update.
  server_.on(kLatest, ScriptedAnswer::json(releaseBody("v1.2.0")));
  // ok() with an empty optional means the check worked but found nothing newer.
  auto none = updater().latestRelease();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// A bundle with an empty version reports 0.0.0. Any release above it, here v0.0.1, is offered, and
// the User-Agent carries 0.0.0.
TEST_F(ReleaseCheckTest, BundleWithoutVersionReportsZero) {
  makeBundle(bundle_, "", "#!/bin/bash\n");
  EXPECT_EQ(updater().currentVersion(), "0.0.0");
  server_.on(kLatest, ScriptedAnswer::json(releaseBody("v0.0.1")));
  auto found = updater().latestRelease();
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ(server_.requests_for(kLatest).at(0).header("User-Agent"), "Qorvane/0.0.0");
}

TEST_F(ReleaseCheckTest, StatusesAndTransportFailures) {
  const std::string rate = "GitHub is rate-limiting requests. Please try again later.";
  const std::string unavailable = "The update service is unavailable. Please try again later.";
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string message;
  };
  ScriptedAnswer redirect_to_http = ScriptedAnswer::redirect("http://127.0.0.1:1/latest");
  // A 403 and a 429 both map to the rate-limit text, even when the 403 carries a valid release
  // body. Other failing statuses and an empty 200 map to the unavailable text. A redirect to plain
  // HTTP ends with the network text.
  const Case cases[] = {
      {"403 with a body", ScriptedAnswer::json(releaseBody("v9.0.0"), 403), rate},
      {"429", ScriptedAnswer::text("slow down", 429), rate},
      {"404", ScriptedAnswer::text("not found", 404), unavailable},
      {"500", ScriptedAnswer::text("oops", 500), unavailable},
      {"empty 200", ScriptedAnswer::text("", 200), unavailable},
      {"redirect to http", redirect_to_http,
       "Can't reach GitHub right now. Check your network and try again."},
  };
  for (const Case& c : cases) {
    server_.on(kLatest, c.answer);
    auto r = updater().latestRelease();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

// A server silent past the 400 ms stall limit fails as unreachable well before the 2 s total. The
// trickled body sends one byte every 50 ms, so it keeps the stall timer alive. Its 200 trailing
// spaces alone take 10 s, past the 1 s total, so it fails with the timeout text instead.
TEST_F(ReleaseCheckTest, SilentServerIsUnreachableTrickleTimesOut) {
  ScriptedAnswer silent = ScriptedAnswer::json(releaseBody("v1.3.0"));
  silent.delay_before_headers = 3s;
  server_.on(kLatest, silent);
  auto start = std::chrono::steady_clock::now();
  auto r = updater(400ms, 2s).latestRelease();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Can't reach GitHub right now. Check your network and try again.");
  EXPECT_LT(qorvane::testing::seconds_since(start), 2.0);

  ScriptedAnswer trickle = ScriptedAnswer::json(releaseBody("v1.3.0") + std::string(200, ' '));
  trickle.chunked = true;
  trickle.chunk_size = 1;
  trickle.delay_between_chunks = 50ms;
  server_.on(kLatest, trickle);
  r = updater(400ms, 1s).latestRelease();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Update check timed out. Please try again later.");
}

// A plain HTTP release URL is refused before any request reaches that server. The HTTPS server
// fails once CURL_CA_BUNDLE names an unrelated root. Both give the network text.
TEST_F(ReleaseCheckTest, PlainHttpAndUntrustedServersAreRefused) {
  TestServer plain;
  plain.on(kLatest, ScriptedAnswer::json(releaseBody("v1.3.0")));
  plain.start();
  UpdaterSettings s = updater().settings();
  s.releaseApi = plain.url("");
  auto r = AppUpdater(s).latestRelease();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Can't reach GitHub right now. Check your network and try again.");
  EXPECT_EQ(plain.request_count(), 0u);

  env_.env().unset("CURL_CA_BUNDLE");
  env_.env().set("CURL_CA_BUNDLE", TestCa("Other Root").write_pem(env_.root().path(), "other.pem"));
  server_.on(kLatest, ScriptedAnswer::json(releaseBody("v1.3.0")));
  r = updater().latestRelease();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Can't reach GitHub right now. Check your network and try again.");
}

// Non-empty QORVANE_RELEASE_* variables replace the built-in API, owner and repository; an empty
// owner falls back to qorvane. The time limits keep their defaults: stage 1200 s, stall 25 s,
// total 30 s.
TEST_F(ReleaseCheckTest, EnvironmentOverridesTheBuiltInSettings) {
  env_.env().set("QORVANE_RELEASE_API", "https://example.invalid");
  env_.env().set("QORVANE_RELEASE_OWNER", "someone");
  env_.env().set("QORVANE_RELEASE_REPO", "fork");
  UpdaterSettings s = UpdaterSettings::fromEnvironment();
  EXPECT_EQ(s.releaseApi, "https://example.invalid");
  EXPECT_EQ(s.owner, "someone");
  EXPECT_EQ(s.repository, "fork");
  env_.env().set("QORVANE_RELEASE_OWNER", "");
  EXPECT_EQ(UpdaterSettings::fromEnvironment().owner, "qorvane");
  EXPECT_EQ(s.stageLimit, 1200s);
  EXPECT_EQ(s.checkStall, 25s);
  EXPECT_EQ(s.checkTotal, 30s);
}

// ------------------------------------------------------------------ staging

// A bundle copy whose install.sh is a fake installer.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override { bundle_ = env_.root().file("apps/Qorvane.app"); }

  // Each call rewrites the bundle with the given script as its installer. The 20 ms poll lets the
  // progress test see several samples while the archive grows.
  AppUpdater updater(const std::string& installer, std::chrono::milliseconds limit = 30s) {
    makeBundle(bundle_, "1.2.0", installer);
    UpdaterSettings s;
    s.bundle = bundle_;
    s.stageLimit = limit;
    s.stagePoll = 20ms;
    s.stageStopGrace = 300ms;
    return AppUpdater(s);
  }

  // A fake that makes a real staged folder and prints the staged line.
  static std::string staging_script(const std::string& before_staged = "") {
    // The script makes a qorvane-install.XXXXXX folder under $TMPDIR and announces it as the work
    // folder. It copies itself in as install.sh and runs before_staged with $w set. Last, it
    // announces the same folder as staged.
    return "#!/bin/bash\nw=$(mktemp -d \"$TMPDIR/qorvane-install.XXXXXX\")\necho "
           "\"QORVANE_WORK=$w\"\n"
           "cp \"$0\" \"$w/install.sh\"\n" +
           before_staged + "echo \"QORVANE_STAGED=$w\"\n";
  }

  // Stages a fixed release v1.3.0 expected to be 3000000 bytes, which every progress sample
  // reports as its total. A null samples pointer drops the progress.
  UpdateResult<std::string> stage(AppUpdater updater,
                                  std::vector<UpgradeProgress>* samples = nullptr) {
    AvailableUpdate release{"v1.3.0", "", 3000000};
    return updater.stage(release, [samples](const UpgradeProgress& p) {
      if (samples) samples->push_back(p);
    });
  }

  // Top-level names in the isolated temporary folder, so a test can check that a refused staging
  // left nothing behind.
  std::vector<std::string> temporary_entries() {
    std::vector<std::string> names;
    for (const auto& [name, kind] : qorvane::testing::folder_snapshot(env_.tmp()))
      if (name.find('/') == std::string::npos) names.push_back(name);
    return names;
  }

  IsolatedEnv env_;
  std::string bundle_;
};

// Leading text of each failed-download message; the installer's output may follow on its own line.
const char kStagingFailed[] =
    "Downloading or verifying the update failed; the current version still works.";
const char kStagedRead[] = "Could not read the staged update. Please try again.";

// The fake appends 1 MB three times with pauses, then switches to the verify phase. Samples must
// show app.zip's size growing while downloading and never go back to downloading after verifying.
// They must end at the full 3000000 bytes.
TEST_F(StagingTest, ProgressFollowsTheGrowingArchiveThroughBothPhases) {
  std::string grow =
      "for i in 1 2 3; do head -c 1000000 /dev/zero >> \"$w/app.zip\"; sleep 0.15; done\n"
      "echo QORVANE_PHASE=verify\nsleep 0.15\n";
  std::vector<UpgradeProgress> samples;
  auto staged = stage(updater(staging_script(grow)), &samples);
  ASSERT_TRUE(staged.ok()) << staged.error().message;
  // The staged folder must be a qorvane-install. entry directly in the temporary folder.
  EXPECT_EQ(staged->rfind(env_.tmp() + "/qorvane-install.", 0), 0u) << *staged;

  std::vector<int64_t> downloading;
  bool verifying_after = false;
  for (const UpgradeProgress& p : samples) {
    EXPECT_EQ(p.total, 3000000);
    if (p.phase == "Downloading…") {
      EXPECT_FALSE(verifying_after) << "the phase never goes back";
      if (p.received > 0) downloading.push_back(p.received);
    } else {
      EXPECT_EQ(p.phase, "Verifying signature and preparing install…");
      verifying_after = true;
    }
  }
  EXPECT_TRUE(verifying_after);
  ASSERT_GE(downloading.size(), 2u);
  EXPECT_TRUE(std::is_sorted(downloading.begin(), downloading.end()));
  EXPECT_LT(downloading.front(), 3000000);
  EXPECT_EQ(samples.back().received, 3000000);
}

TEST_F(StagingTest, RejectedWork) {
  // 5000 characters ending in E, so the message can be checked to keep exactly the last 700.
  std::string tail5000(4999, 'x');
  tail5000 += "E";
  struct Case {
    const char* name;
    std::string installer;
    std::string message;
  };
  // Without a staged line, the message is kStagingFailed followed by the output, cut to its last
  // 700 characters. The read text kStagedRead covers the other refusals: a staged folder outside
  // the temporary folder, nested deeper or named differently, or a later staged line naming a
  // folder without install.sh. It also covers a group-writable folder, a world-writable installer,
  // and an installer or folder that is a link.
  const Case cases[] = {
      {"exit 0 without a staged line", "#!/bin/bash\necho working\nexit 0\n",
       std::string(kStagingFailed) + "\nworking\n"},
      {"failure with a short explanation", "#!/bin/bash\nprintf '%0100d' 0\nexit 1\n",
       std::string(kStagingFailed) + "\n" + std::string(100, '0')},
      {"failure with a long output keeps its last 700 characters",
       "#!/bin/bash\nprintf '%s' '" + tail5000 + "'\nexit 4\n",
       std::string(kStagingFailed) + "\n" + tail5000.substr(5000 - 700)},
      {"staged line but a failing status", staging_script("") + "exit 1\n", ""},
      {"staged folder outside the temporary folder",
       "#!/bin/bash\nw=$HOME/qorvane-install.x\nmkdir -p $w\ncp \"$0\" $w/install.sh\necho "
       "QORVANE_STAGED=$w\n",
       kStagedRead},
      {"staged folder two levels down",
       "#!/bin/bash\nw=$TMPDIR/a/qorvane-install.x\nmkdir -p $w\ncp \"$0\" $w/install.sh\necho "
       "QORVANE_STAGED=$w\n",
       kStagedRead},
      {"staged folder of another name",
       "#!/bin/bash\nw=$TMPDIR/other.x\nmkdir -p $w\ncp \"$0\" $w/install.sh\necho "
       "QORVANE_STAGED=$w\n",
       kStagedRead},
      {"the last staged line wins",
       staging_script("") + "mkdir -p $TMPDIR/qorvane-install.empty\necho "
                            "QORVANE_STAGED=$TMPDIR/qorvane-install.empty\n",
       kStagedRead},
      {"group-writable staged folder", staging_script("chmod g+w \"$w\"\n"), kStagedRead},
      {"world-writable installer", staging_script("chmod o+w \"$w/install.sh\"\n"), kStagedRead},
      {"installer is a link",
       staging_script("mv \"$w/install.sh\" \"$w/real.sh\"; ln -s real.sh \"$w/install.sh\"\n"),
       kStagedRead},
      {"staged folder is a link",
       "#!/bin/bash\nmkdir -p $TMPDIR/real\ncp \"$0\" $TMPDIR/real/install.sh\nln -s real "
       "$TMPDIR/qorvane-install.l\n"
       "echo QORVANE_STAGED=$TMPDIR/qorvane-install.l\n",
       kStagedRead},
  };
  for (const Case& c : cases) {
    auto r = stage(updater(c.installer));
    ASSERT_FALSE(r.ok()) << c.name << " staged " << *r;
    // An empty expected message checks only the prefix, since the output that follows contains a
    // random folder name.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    } else {
      EXPECT_EQ(r.error().message.rfind(kStagingFailed, 0), 0u) << c.name;
    }
  }
}

TEST_F(StagingTest, StagedFolderOfAnotherAccountIsRefused) {
  // As root, a staged folder or installer owned by another user id is refused with the read text.
  if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  auto r = stage(updater(staging_script("chown 65534 \"$w\"\n")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kStagedRead);
  r = stage(updater(staging_script("chown 65534 \"$w/install.sh\"\n")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kStagedRead);
}

TEST_F(StagingTest, ReleaseBuildIsNeeded) {
  // A tag like v1.3 and a bundle without its install.sh both give the release-build text. The
  // second refusal leaves nothing in the temporary folder.
  const std::string text = "Install a release build from GitHub Releases to use online updates.";
  AppUpdater bad_tag = updater(staging_script());
  auto r = bad_tag.stage(AvailableUpdate{"v1.3", "", 0}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, text);
  ::unlink((bundle_ + "/Contents/Resources/install.sh").c_str());
  r = stage(bad_tag);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, text);
  EXPECT_TRUE(temporary_entries().empty());
}

TEST_F(StagingTest, InstallerGetsItsCommandLineInItsOwnSession) {
  std::string record = env_.root().file("record");
  // The fake records its arguments, its session id (field six of /proc stat), its process id, its
  // working folder and QORVANE_LANG. It then runs the usual staging script; substr(12) drops that
  // script's "#!/bin/bash\n" line.
  std::string installer =
      "#!/bin/bash\n{ printf '%s|' \"$@\"; echo; cut -d' ' -f6 /proc/$$/stat; echo $$; pwd -P; "
      "echo \"$QORVANE_LANG\"; } > " +
      record + "\n" + staging_script().substr(12);
  auto r = stage(updater(installer));
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::istringstream lines(*qorvane::testing::read_file(record));
  std::string args, sid, pid, folder, language;
  lines >> args >> sid >> pid >> folder >> language;
  EXPECT_EQ(args, "--version|v1.3.0|--stage-only|");
  // A session id equal to the process id means the installer leads its own new session.
  EXPECT_EQ(sid, pid);
  char here[4096];
  // The installer runs in the test's working folder, and the language passed to it is en.
  EXPECT_EQ(folder, std::string(::getcwd(here, sizeof here)));
  EXPECT_EQ(language, "en");
}

TEST_F(StagingTest, TimeLimitStopsTheInstallerAndItsDownload) {
  std::string pids = env_.root().file("pids");
  auto start = std::chrono::steady_clock::now();
  // stubbornChildren writes its process ids to pids. With a 1 s limit, staging must fail with the
  // timeout text within 2.5 s, and both recorded processes must be gone within 2 s.
  auto r = stage(updater("#!/bin/bash\n" + testing::stubbornChildren(pids), 1s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Update timed out. Check your network and try again.");
  EXPECT_LT(qorvane::testing::seconds_since(start), 2.5);
  testing::expectBothGone(pids, 2s);
}

// StagingContext is driven directly with a resolved temporary folder. A work line is accepted when
// the marker starts the line and the path names a qorvane-install. entry directly in that folder.
// Dot steps and the linked folder still count as directly inside.
TEST(StagingContextTest, WorkFolderMustSitDirectlyInTheTemporaryFolder) {
  qorvane::testing::TempDir dir;
  std::string real = dir.mkdir("real");
  ASSERT_EQ(::symlink(real.c_str(), dir.file("link").c_str()), 0);
  std::string resolved_tmp = real;
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
  };
  const Case cases[] = {
      {"directly inside", "QORVANE_WORK=" + real + "/qorvane-install.a", true},
      {"through the link", "QORVANE_WORK=" + dir.file("link") + "/qorvane-install.a", true},
      {"with dot steps", "QORVANE_WORK=" + real + "/x/../qorvane-install.a", true},
      {"two levels down", "QORVANE_WORK=" + real + "/x/qorvane-install.a", false},
      {"outside", "QORVANE_WORK=" + dir.path() + "/qorvane-install.a", false},
      {"another name", "QORVANE_WORK=" + real + "/qorvane.a", false},
      {"marker not at the start", " QORVANE_WORK=" + real + "/qorvane-install.a", false},
  };
  for (const Case& c : cases) {
    StagingContext context(resolved_tmp, AvailableUpdate{"v1.3.0", "", 10}, nullptr);
    context.parseStageOutput(c.line + "\n");
    EXPECT_EQ(context.workFolder().has_value(), c.accepted) << c.name;
  }

  // Unfinished lines wait; the last valid work line wins; an invalid one is ignored.
  std::vector<UpgradeProgress> samples;
  // The first text has no newline, so it sets no folder, and the first report shows 0 of 10. The
  // next text accepts the a and b lines and ignores /elsewhere, so b wins and the report reads
  // app.zip's 5 bytes. It holds back the unfinished phase line. Only the completed phase line
  // switches the third sample to verifying.
  StagingContext context(resolved_tmp, AvailableUpdate{"v1.3.0", "", 10},
                         [&](const UpgradeProgress& p) { samples.push_back(p); });
  qorvane::testing::write_file(real + "/qorvane-install.b/app.zip", "12345");
  context.parseStageOutput("QORVANE_WORK=" + real + "/qorvane-install.b");
  EXPECT_FALSE(context.workFolder());
  context.reportStageProgress();
  context.parseStageOutput(
      "QORVANE_WORK=" + real + "/qorvane-install.a\nQORVANE_WORK=" + real +
      "/qorvane-install.b\nQORVANE_WORK=/elsewhere/qorvane-install.c\nQORVANE_PHASE=verify");
  EXPECT_EQ(context.workFolder(), real + "/qorvane-install.b");
  EXPECT_FALSE(context.verifying());
  context.reportStageProgress();
  context.parseStageOutput("QORVANE_PHASE=verify\n");
  EXPECT_TRUE(context.verifying());
  context.reportStageProgress();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0], (UpgradeProgress{0, 10, "Downloading…"}));
  EXPECT_EQ(samples[1], (UpgradeProgress{5, 10, "Downloading…"}));
  EXPECT_EQ(samples[2], (UpgradeProgress{5, 10, "Verifying signature and preparing install…"}));
}

TEST(StandardizedPathTest, LexicalClean) {
  // standardizedPath cleans by text alone. It drops duplicate slashes, "." steps and a trailing
  // slash, lets ".." remove the step before it, and leaves ".." at the root at the root.
  EXPECT_EQ(standardizedPath("/a/./b//c/"), "/a/b/c");
  EXPECT_EQ(standardizedPath("/a/b/../c"), "/a/c");
  EXPECT_EQ(standardizedPath("/../a"), "/a");
  EXPECT_EQ(standardizedPath("/"), "/");
}

// ------------------------------------------------------------- hand-over

class InstallStagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // XDG_STATE_HOME moves the update log into the test root. The staged installer records its
    // arguments, folder, session and process ids into a .part file and renames it into place, so
    // the record is never read half written. It then prints one line for the log. The staged
    // folder is made owner-only.
    env_.env().set("XDG_STATE_HOME", env_.root().file("state"));
    record_ = env_.root().file("record");
    staged_ = env_.tmp() + "/qorvane-install.test";
    qorvane::testing::write_file(
        staged_ + "/install.sh",
        "{ printf '%s|' \"$@\"; echo; pwd -P; cut -d' ' -f6 /proc/$$/stat; echo $$; } > " +
            record_ + ".part\nmv " + record_ + ".part " + record_ + "\necho installer output\n",
        0755);
    ::chmod(staged_.c_str(), 0700);
  }

  AppUpdater updater(const std::string& bundle) {
    makeBundle(bundle, "1.2.0", "#!/bin/bash\n");
    UpdaterSettings s;
    s.bundle = bundle;
    return AppUpdater(s);
  }

  // Where installStaged is expected to put the installer's output, under the state home set in
  // SetUp.
  std::string log() const { return env_.root().file("state/Qorvane/Qorvane-update.log"); }

  IsolatedEnv env_;
  std::string record_;
  std::string staged_;
};

TEST_F(InstallStagedTest, StartsTheStagedInstallerDetachedWithItsLog) {
  qorvane::testing::write_file(log(), "old log lines\n", 0644);
  std::string bundle = env_.root().file("apps/Qorvane.app");
  // installStaged returns without waiting for the installer, so the test polls for the record. The
  // installer gets the staged folder, target bundle and wait pid, and runs in the staged folder in
  // a new session. Its output replaces the old log, which ends with mode 0600.
  auto r = updater(bundle).installStaged(staged_, 4242);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(testing::waitFor([&] { return qorvane::testing::path_exists(record_); }));
  std::istringstream lines(*qorvane::testing::read_file(record_));
  std::string args, folder, sid, pid;
  lines >> args >> folder >> sid >> pid;
  EXPECT_EQ(args, "--staged|" + staged_ + "|--target|" + bundle + "|--wait-pid|4242|");
  EXPECT_EQ(folder, staged_);
  EXPECT_EQ(sid, pid);
  ASSERT_TRUE(
      testing::waitFor([&] { return qorvane::testing::read_file(log()) == "installer output\n"; }));
  EXPECT_EQ(qorvane::testing::file_mode(log()) & 0777, 0600u);

  // The application's own process id by default.
  ::unlink(record_.c_str());
  // Without a pid argument, the wait pid is the test process's own id.
  ASSERT_TRUE(updater(bundle).installStaged(staged_).ok());
  ASSERT_TRUE(testing::waitFor([&] { return qorvane::testing::path_exists(record_); }));
  EXPECT_NE(
      qorvane::testing::read_file(record_)->find("--wait-pid|" + std::to_string(::getpid()) + "|"),
      std::string::npos);
}

TEST_F(InstallStagedTest, RefusesWhatItCannotReplaceOrTrust) {
  const std::string folder_text =
      "The app's folder isn't writable. Move Qorvane to Applications or ~/Applications and try "
      "again.";
  // Three refusals follow. A bundle named Qorvane 2.app gets the folder text, and a group-writable
  // staged folder gets the read text. A file where the log's folder should be gets the ENOTDIR
  // system text. The record stays absent after a pause, so no installer ran.
  auto r = updater(env_.root().file("apps/Qorvane 2.app")).installStaged(staged_, 4242);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, folder_text);

  ::chmod(staged_.c_str(), 0770);
  r = updater(env_.root().file("apps/Qorvane.app")).installStaged(staged_, 4242);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kStagedRead);

  // A file where the log's folder must go.
  ::chmod(staged_.c_str(), 0700);
  qorvane::testing::write_file(env_.root().file("state/Qorvane"), "not a folder");
  r = updater(env_.root().file("apps/Qorvane.app")).installStaged(staged_, 4242);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, systemErrorText(ENOTDIR));

  usleep(200000);
  EXPECT_FALSE(qorvane::testing::path_exists(record_));
}

// The bundle's folder mounted read-only in a private mount namespace: this
// test runs itself again under unshare and does its work there.
TEST_F(InstallStagedTest, ReadOnlyFolderOfTheBundle) {
  // The outer run repeats only this test under unshare with a marker variable. It skips when the
  // output has neither a PASSED nor a FAILED line, meaning no namespace could be made. The inner
  // run bind-mounts the apps folder onto itself and remounts it read-only.
  if (std::getenv("QORVANE_TEST_IN_MOUNT_NS") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    auto run = qorvane::testing::run_program(
        "unshare",
        {"--mount", "--propagation", "private", qorvane::testing::self_executable(),
         "--gtest_filter=InstallStagedTest.ReadOnlyFolderOfTheBundle"},
        [] {
          qorvane::testing::RunOptions o;
          o.env = {{"QORVANE_TEST_IN_MOUNT_NS", "1"}};
          return o;
        }());
    if (run.exit_code != 0 && run.out.find("[  PASSED  ]") == std::string::npos &&
        run.out.find("[  FAILED  ]") == std::string::npos)
      GTEST_SKIP() << "no private mount namespace here: " << run.describe();
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    return;
  }
  std::string apps = env_.root().mkdir("apps");
  // The bundle is written before the remount makes its folder read-only.
  AppUpdater read_only = updater(apps + "/Qorvane.app");
  ASSERT_EQ(qorvane::testing::run_program("mount", {"--bind", apps, apps}).exit_code, 0);
  ASSERT_EQ(qorvane::testing::run_program("mount", {"-o", "remount,bind,ro", apps}).exit_code, 0);
  auto r = read_only.installStaged(staged_, 4242);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "The app's folder isn't writable. Move Qorvane to Applications or ~/Applications and "
            "try again.");
  usleep(200000);
  EXPECT_FALSE(qorvane::testing::path_exists(record_));
}

}  // namespace
}  // namespace qorvane::ui
