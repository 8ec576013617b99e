// The geodata command against a loopback HTTPS source and the bundled core:
// the check, updates, every failure leaving the installed files as they were,
// roll-back, the lock, SIGTERM, and the event lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "helper/rule_data_update.h"
#include "helper/stop_request.h"
#include "rule_data_fixture.h"
#include "runtime/journal.h"
#include "support/run_program.h"

namespace qorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EnvChanges;
using testing::EnvOverride;
using testing::ProgramResult;
using testing::rule_fixture;
using testing::RuleHome;
using testing::RuleSource;
using testing::ScriptedAnswer;

// The helper is the built program inside the bundle, run as a separate process in most tests here.
const std::string kHelper = std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/qorvane-helper";
// The commit the pinned source answers. It appears in the file paths and as the ref of the
// contents request.
constexpr char kCommit[] = "89abcdef0123456789abcdef0123456789abcdef";
// Once created, the lock file stays. Tests check that it is free, not that it is gone.
constexpr char kUpdateLock[] = ".geodata-update.lock";

// Parses each newline-separated line of out as JSON; a last line without a newline is parsed too.
// A line that does not parse fails the test and is left out, so a later count check also catches
// it. Empty output gives no lines.
std::vector<JsonValue> json_lines(const std::string& out) {
  std::vector<JsonValue> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto parsed = parse_json(std::string_view(out).substr(start, end - start));
    EXPECT_TRUE(parsed.ok()) << out.substr(start, end - start);
    if (parsed) lines.push_back(*parsed);
    start = end + 1;
  }
  return lines;
}

// Home as the user sees it: every entry but the lock file, which an update may create.
std::map<std::string, std::string> visible(const RuleHome& home) {
  auto tree = home.snapshot();
  tree.erase(kUpdateLock);
  return tree;
}

// rfind at position 0 is a prefix test. The lock file's name has a dot where this prefix has a
// dash, so the lock never counts as a work folder.
bool leftover_work_folder(const RuleHome& home) {
  for (const auto& entry : fs::directory_iterator(home.home))
    if (entry.path().filename().string().rfind(".geodata-update-", 0) == 0) return true;
  return false;
}

// True when nobody holds the update lock.
bool lock_is_free(const RuleHome& home) {
  int fd = ::open(home.file(kUpdateLock).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Runs "geodata --home HOME" followed by words. TMPDIR points at home's own temporary folder so
// that files left there can be seen. The extra entries come after the defaults, and the Chinese
// case below relies on a later entry taking effect.
ProgramResult run_geodata(const RuleSource& source, const RuleHome& home,
                          const std::vector<std::string>& words, const EnvChanges& extra = {}) {
  std::vector<std::string> args{"geodata", "--home", home.home};
  args.insert(args.end(), words.begin(), words.end());
  testing::RunOptions options;
  options.env = source.env();
  options.env.push_back({"TMPDIR", home.tmp});
  options.env.push_back({"QORVANE_LANG", "en"});
  options.env.insert(options.env.end(), extra.begin(), extra.end());
  options.timeout = 60s;
  return testing::run_program(kHelper, args, options);
}

// The paths a source was asked for, in order.
std::vector<std::string> asked(const RuleSource& source) {
  std::vector<std::string> paths;
  for (const auto& r : source.server.requests()) paths.push_back(r.path);
  return paths;
}

// The expected events are a first downloading line with 0 of 0 (the size not yet known), then the
// download's own lines from 0 up to the fixture's 245 bytes, then validating, installing and
// complete.
TEST(Geodata, EventLinesInOrderForASuccessfulUpdate) {
  RuleSource source;
  RuleHome home({{"geoip.dat", "truncated"}});
  source.serve_all();
  auto before = std::chrono::system_clock::now();
  auto r = run_geodata(source, home, {"--json", "--files", "geoip.dat"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();

  auto lines = json_lines(r.out);
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_EQ(
      to_json_text(lines[0]),
      R"({"phase":"downloading","file":"geoip.dat","downloaded":0,"total":0,"event":"progress"})");
  // i ends just past the last consecutive downloading line.
  size_t i = 1;
  while (i < lines.size() && lines[i].get_string("phase") != nullptr &&
         *lines[i].get_string("phase") == "downloading") {
    EXPECT_EQ(
        to_json_text(lines[i]).find(R"({"phase":"downloading","file":"geoip.dat","downloaded":)"),
        0u);
    EXPECT_EQ(*lines[i].get_string("event"), "progress");
    ++i;
  }
  ASSERT_GE(i, 3u);  // the download's own first and last lines
  EXPECT_EQ(lines[1].get("downloaded")->as_unsigned(), 0u);
  EXPECT_EQ(
      to_json_text(lines[i - 1]),
      R"({"phase":"downloading","file":"geoip.dat","downloaded":245,"total":245,"event":"progress"})");
  // After the downloading lines come exactly three: validating, installing and complete.
  ASSERT_EQ(lines.size(), i + 3) << r.out;
  EXPECT_EQ(to_json_text(lines[i]), R"({"phase":"validating","event":"progress"})");
  EXPECT_EQ(to_json_text(lines[i + 1]), R"({"phase":"installing","event":"progress"})");
  EXPECT_EQ(
      to_json_text(lines[i + 2]),
      R"({"event":"complete","message":"GeoIP updated. The new rule data loads next time the proxy starts."})");

  EXPECT_EQ(testing::read_file(home.file("geoip.dat")), rule_fixture("good", "geoip.dat"));
  EXPECT_EQ(testing::file_mode(home.file("geoip.dat")), 0644u);
  auto stamp = testing::read_file(home.file(".geodata-updated-at"));
  ASSERT_TRUE(stamp.has_value());
  // Only digits are allowed before stoll, because stoll would also accept leading spaces or a
  // sign.
  ASSERT_EQ(stamp->find_first_not_of("0123456789"), std::string::npos) << *stamp;
  long long seconds = std::stoll(*stamp);
  // The stamp, in seconds since the epoch, falls between the start of the run and now.
  EXPECT_GE(seconds,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(seconds, std::time(nullptr));
  // The lock file stays after a successful update, while no work folder or incoming copy does.
  EXPECT_TRUE(testing::path_exists(home.file(kUpdateLock)));
  EXPECT_FALSE(leftover_work_folder(home));
  EXPECT_FALSE(testing::path_exists(home.file(".geoip.dat.incoming")));
  EXPECT_EQ(asked(source),
            (std::vector<std::string>{"/base/geoip.dat.sha256sum", "/base/geoip.dat"}));
}

// The names are given in one order. Downloads run in the fixed order geoip, geosite, country.mmdb,
// and the completion line lists the names in the given order.
TEST(Geodata, UpdatesEveryFileInTheFixedOrderAndNamesThemInTheGivenOrder) {
  RuleSource source;
  RuleHome home({{"geoip.dat", "truncated"}, {"geosite.dat", ""}, {"country.mmdb", "empty"}});
  source.serve_all();
  auto r = run_geodata(source, home, {"--files", "geosite.dat", "country.mmdb", "geoip.dat"},
                       {{"QORVANE_LANG", "zh"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out,
            "正在下载 geoip.dat…\n正在下载 geosite.dat…\n正在下载 country.mmdb…\n"
            "GeoSite、MMDB、GeoIP 已更新。下次启用代理时加载新规则库。\n");
  EXPECT_EQ(asked(source),
            (std::vector<std::string>{"/base/geoip.dat.sha256sum", "/base/geoip.dat",
                                      "/base/geosite.dat.sha256sum", "/base/geosite.dat",
                                      "/base/country.mmdb.sha256sum", "/base/country.mmdb"}));
  for (std::string_view name : kRuleDataNames)
    EXPECT_EQ(testing::read_file(home.file(std::string(name))),
              rule_fixture("good", std::string(name)))
        << name;

  // Without --files all three are fetched; now they match, so nothing is installed.
  ::unlink(home.file(".geodata-updated-at").c_str());
  auto before = visible(home);
  auto again = run_geodata(source, home, {"--json"});
  ASSERT_EQ(again.exit_code, 0) << again.describe();
  auto lines = json_lines(again.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(to_json_text(lines.back()),
            R"({"event":"complete","message":"Rule data is up to date."})");
  // No installing phase appears when every file already matches.
  EXPECT_EQ(again.out.find("installing"), std::string::npos);
  EXPECT_EQ(visible(home), before);  // no stamp, no backup, no work folder
}

// Each case starts from home with an old geoip.dat and a source set up by the case.
// A JSON-mode update that failed with message before installing anything,
// and left home as it was: no work folder, the lock free.
void expect_failed_cleanly(const ProgramResult& r, const RuleHome& home,
                           const std::map<std::string, std::string>& before,
                           const std::string& message) {
  // The message is quoted with quote_json_string, so the expected line matches the helper's
  // escaping.
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  auto lines = json_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(to_json_text(lines.back()),
            R"({"event":"error","message":)" + quote_json_string(message) + "}");
  EXPECT_EQ(r.out.find("installing"), std::string::npos);
  EXPECT_EQ(visible(home), before);
  EXPECT_FALSE(leftover_work_folder(home));
  EXPECT_TRUE(lock_is_free(home));
}

// setup changes the source and home before the snapshot, files follows --files, and env is added
// to the run's environment.
struct FailureCase {
  const char* label;
  std::function<void(RuleSource&, RuleHome&)> setup;
  std::vector<std::string> files;
  std::string message;
  EnvChanges env = {};
};

// Each case gets a fresh source and a home with a truncated geoip.dat. It serves only the file it
// needs and then overrides one answer.
TEST(Geodata, FailuresLeaveTheInstalledFilesAsTheyWere) {
  const std::string download_failed =
      "Download failed. Check your network and try again. The existing rule data was not changed.";
  const std::string geoip_unverified =
      "geoip.dat failed verification. The existing rule data was not changed. Please try again "
      "later.";
  const std::string too_large =
      "The rule data file is larger than allowed; the download was stopped. The existing rule "
      "data was not changed.";
  const std::vector<FailureCase> cases = {
      {"checksum mismatch",
       [](RuleSource& s, RuleHome&) {
         s.serve("geoip.dat");
         // The checksum published is that of different content, so the download does not verify.
         s.server.on("/base/geoip.dat.sha256sum",
                     ScriptedAnswer::text(sha256_hex("other") + "  geoip.dat\n"));
       },
       {"geoip.dat"},
       geoip_unverified},
      {"redirect to http refused",
       [](RuleSource& s, RuleHome&) {
         s.serve("geoip.dat");
         // A redirect to plain http is refused and reported as a download failure.
         s.server.on("/base/geoip.dat", ScriptedAnswer::redirect("http://127.0.0.1:1/geoip.dat"));
       },
       {"geoip.dat"},
       download_failed},
      {"data file 404",
       [](RuleSource& s, RuleHome&) {
         s.serve("geoip.dat");
         s.server.on("/base/geoip.dat", ScriptedAnswer::text("no", 404));
       },
       {"geoip.dat"},
       download_failed},
      {"checksum file 404",
       [](RuleSource& s, RuleHome&) {
         s.serve("geoip.dat");
         s.server.on("/base/geoip.dat.sha256sum", ScriptedAnswer::text("no", 404));
       },
       {"geoip.dat"},
       download_failed},
      {"checksum file past its limit",
       [](RuleSource& s, RuleHome&) {
         s.serve("geoip.dat");
         // One byte past the checksum file's ceiling is enough to stop the download.
         s.server.on("/base/geoip.dat.sha256sum",
                     RuleSource::answer(std::string(kChecksumFileCeiling + 1, 'a')));
       },
       {"geoip.dat"},
       too_large},
      {"checksum file without a digest",
       [](RuleSource& s, RuleHome&) {
         s.serve("geoip.dat");
         s.server.on("/base/geoip.dat.sha256sum", ScriptedAnswer::text("<html>moved</html>"));
       },
       {"geoip.dat"},
       "Could not read the rule data checksum. The existing rule data was not changed."},
      {"core rejects the new data",
       [](RuleSource& s, RuleHome&) { s.serve("geosite.dat", "missing-cn"); },
       {"geosite.dat"},
       "Rule data format check failed. The existing rule data was not changed."},
      {"core replaces a checked file",
       [](RuleSource& s, RuleHome&) { s.serve("geoip.dat"); },
       {"geoip.dat"},
       geoip_unverified,
       {{"MIHOMO_STANDIN_CHECK_REPLACE",
         "geoip.dat=" + std::string(QORVANE_TEST_DATA) + "/geodata/missing-cn/geoip.dat"}}},
      {"another file missing",
       [](RuleSource& s, RuleHome& h) {
         s.serve("geoip.dat");
         ::unlink(h.file("country.mmdb").c_str());
       },
       {"geoip.dat"},
       "Other rule data files are missing. Do a full Qorvane install first."},
      {"another file unreadable",
       [](RuleSource& s, RuleHome& h) {
         s.serve("geoip.dat");
         ::unlink(h.file("geosite.dat").c_str());
         // A folder where geosite.dat should be makes the other file unreadable.
         testing::write_file(h.file("geosite.dat/x"), "a folder where a file must go");
       },
       {"geoip.dat"},
       "Could not read the rule data."},
      {"backup copy fails",
       [](RuleSource& s, RuleHome& h) {
         s.serve("geoip.dat");
         ::unlink(h.file("geoip.dat").c_str());
         // With a folder in place of geoip.dat, the old copy cannot be backed up.
         testing::write_file(h.file("geoip.dat/x"), "a folder where a file must go");
       },
       {"geoip.dat"},
       "Could not back up the rule data."},
      {"no core",
       [](RuleSource& s, RuleHome& h) {
         s.serve("geoip.dat");
         ::unlink(h.file("mihomo").c_str());
       },
       {"geoip.dat"},
       "The mihomo core is not installed. Install Qorvane first."},
  };
  // The snapshot is taken after setup, so the case's own changes count as the starting state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RuleSource source;
    RuleHome home({{"geoip.dat", "truncated"}});
    c.setup(source, home);
    auto before = visible(home);
    std::vector<std::string> words{"--json", "--files"};
    words.insert(words.end(), c.files.begin(), c.files.end());
    expect_failed_cleanly(run_geodata(source, home, words, c.env), home, before, c.message);
  }
}

// A duplicate name, a wrong case and an empty name each fail with exit 1. No lock file is made and
// no request is sent.
TEST(Geodata, NameChecksComeBeforeTheLockAndAnyRequest) {
  RuleSource source;
  source.serve_all();
  RuleHome home;
  for (const std::vector<std::string>& files : std::vector<std::vector<std::string>>{
           {"geoip.dat", "geoip.dat"}, {"country.mmdb", "GeoSite.dat"}, {""}}) {
    std::vector<std::string> words{"--files"};
    words.insert(words.end(), files.begin(), files.end());
    auto r = run_geodata(source, home, words);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Invalid rule data name.\n");
  }
  EXPECT_FALSE(testing::path_exists(home.file(kUpdateLock)));
  EXPECT_EQ(source.server.request_count(), 0u);
}

// The missing country.mmdb is only found after geoip.dat has been fetched, as the request list
// shows.
TEST(Geodata, AnotherFileMissingIsFoundAfterTheRequestedDownload) {
  RuleSource source;
  source.serve_all();
  RuleHome home({{"country.mmdb", ""}});
  auto r = run_geodata(source, home, {"--files", "geoip.dat"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "Downloading geoip.dat…\nOther rule data files are missing. Do a full Qorvane install "
            "first.\n");
  EXPECT_EQ(asked(source),
            (std::vector<std::string>{"/base/geoip.dat.sha256sum", "/base/geoip.dat"}));
}

// A folder at geosite.dat's incoming path makes its replacement fail after installing has begun.
// geoip.dat had no old copy, so the roll-back leaves it absent, and no stamp is written.
TEST(Geodata, FailedReplacementPutsEveryFileBack) {
  RuleSource source;
  source.serve_all();
  // geoip.dat is new to home; the replacement of geosite.dat fails on a
  // folder where its temporary copy must go.
  RuleHome home({{"geoip.dat", ""}, {"geosite.dat", "truncated"}});
  testing::write_file(home.file(".geosite.dat.incoming/keep"), "x");
  auto before = visible(home);
  auto r = run_geodata(source, home, {"--json", "--files", "geoip.dat", "geosite.dat"});
  EXPECT_EQ(r.exit_code, 1);
  auto lines = json_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(to_json_text(lines[lines.size() - 2]), R"({"phase":"installing","event":"progress"})");
  EXPECT_EQ(to_json_text(lines.back()),
            R"({"event":"error","message":"Save failed; the previous rule data was restored."})");
  EXPECT_EQ(visible(home), before);
  EXPECT_FALSE(testing::path_exists(home.file("geoip.dat")));
  EXPECT_FALSE(leftover_work_folder(home));
  EXPECT_FALSE(testing::path_exists(home.file(".geodata-updated-at")));
}

// The test itself holds the flock, so the run must fail at once, without any request.
TEST(Geodata, LockHeldByAnotherRun) {
  RuleSource source;
  source.serve_all();
  RuleHome home({{"geoip.dat", "truncated"}});
  int fd = ::open(home.file(kUpdateLock).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = run_geodata(source, home, {"--json", "--files", "geoip.dat"});
  EXPECT_LT(testing::seconds_since(start), 5.0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.out,
      R"({"event":"error","message":"Rule data is already updating. Please wait for it to finish."})"
      "\n");
  EXPECT_EQ(source.server.request_count(), 0u);
  ::close(fd);

  // A lock path that cannot be opened reads the same.
  ::unlink(home.file(kUpdateLock).c_str());
  testing::write_file(home.file(std::string(kUpdateLock) + "/x"), "");
  auto blocked = run_geodata(source, home, {"--files", "geoip.dat"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.out, "Rule data is already updating. Please wait for it to finish.\n");
}

// The 245-byte fixture is sent in 16-byte chunks a second apart, 16 chunks in all, so the download
// lasts about 15 s. That leaves time for the signal to land mid-download.
TEST(Geodata, SigtermMidDownloadEndsCleanly) {
  RuleSource source;
  source.serve_all();
  ScriptedAnswer slow = RuleSource::answer(rule_fixture("good", "geoip.dat"));
  slow.chunk_size = 16;
  slow.delay_between_chunks = 1s;
  source.server.on("/base/geoip.dat", slow);
  RuleHome home({{"geoip.dat", "truncated"}});
  auto before = visible(home);

  testing::RunOptions options;
  options.env = source.env();
  options.env.push_back({"TMPDIR", home.tmp});
  testing::BackgroundProcess run(
      kHelper, {"geodata", "--home", home.home, "--json", "--files", "geoip.dat"}, options);
  // Under way: curl is fetching the file and the progress lines come.
  auto until = std::chrono::steady_clock::now() + 20s;
  // Wait up to 20 s until the file has been requested and at least three event lines have come.
  while (std::chrono::steady_clock::now() < until &&
         (source.requests_for("/base/geoip.dat") == 0 || json_lines(run.output()).size() < 3))
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(source.requests_for("/base/geoip.dat"), 1u) << run.output();
  ASSERT_TRUE(leftover_work_folder(home));

  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.signal(SIGTERM));
  ASSERT_TRUE(run.wait_exit(5s));
  EXPECT_LT(testing::seconds_since(sent), 2.0);
  ProgramResult r = run.result();
  // 143 is 128 + 15, the usual exit status of a process ended by SIGTERM.
  EXPECT_EQ(r.exit_code, 143) << r.describe();
  for (const auto& line : json_lines(r.out)) EXPECT_EQ(*line.get_string("event"), "progress");
  // curl went with it: nothing of the run's process group is left.
  EXPECT_EQ(::kill(-run.pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(visible(home), before);
  EXPECT_FALSE(leftover_work_folder(home));
  EXPECT_TRUE(lock_is_free(home));
  EXPECT_TRUE(testing::path_exists(home.file(kUpdateLock)));
}

// bash's $0 is the helper and $@ its arguments. true exits without reading, and PIPESTATUS[0] is
// the helper's own status: 1, even though geoip.dat was installed.
TEST(Geodata, ReaderGoneMidRunStillFinishesAndCleansUp) {
  RuleSource source;
  source.serve_all();
  RuleHome home({{"geoip.dat", "truncated"}});
  testing::RunOptions options;
  options.env = source.env();
  options.env.push_back({"TMPDIR", home.tmp});
  // The reader of the event lines is gone before the first of them: the
  // update still runs to its end, and the lost output is reported.
  auto r =
      testing::run_program("/bin/bash",
                           {"-c", "\"$0\" \"$@\" | true; echo \"status ${PIPESTATUS[0]}\"", kHelper,
                            "geodata", "--home", home.home, "--json", "--files", "geoip.dat"},
                           options);
  EXPECT_EQ(r.out, "status 1\n") << r.describe();
  EXPECT_NE(r.err.find("could not write standard output"), std::string::npos) << r.describe();
  EXPECT_EQ(testing::read_file(home.file("geoip.dat")), rule_fixture("good", "geoip.dat"));
  EXPECT_FALSE(leftover_work_folder(home));
}

// The default source on the loopback server, pinned to kCommit: the API
// answers the commit and geosite.dat's size (324 bytes, the good fixture's).
struct PinnedSource {
  RuleSource source;
  std::string prefix = std::string("/gh/owner/rules@") + kCommit;

  PinnedSource() {
    source.serve_all("good", prefix);
    source.server.on("/repos/owner/rules/commits/release",
                     ScriptedAnswer::json(std::string(R"({"sha":")") + kCommit + "\"}"));
    source.server.on("/repos/owner/rules/contents/geosite.dat",
                     ScriptedAnswer::json(R"({"size":324})"));
  }
  // Updates geosite.dat in JSON mode from this source as the default one.
  ProgramResult update_geosite(const RuleHome& home) const {
    const std::string host = "127.0.0.1:" + std::to_string(source.server.port());
    return run_geodata(source, home, {"--json", "--files", "geosite.dat"},
                       {{"GEODATA_BASE", std::nullopt},
                        {"QORVANE_GEODATA_CDN_HOST", host},
                        {"QORVANE_GEODATA_API_HOST", host},
                        {"QORVANE_GEODATA_OWNER", "owner"},
                        {"QORVANE_GEODATA_REPOSITORY", "rules"}});
  }
};

// The first line has a total of 0, and the second already carries the API's 324.
TEST(Geodata, PinnedDefaultSourceEndToEnd) {
  PinnedSource pinned;
  RuleHome home({{"geosite.dat", "truncated"}});
  auto r = pinned.update_geosite(home);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  auto lines = json_lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].get("total")->as_unsigned(), 0u);
  // The API's size is known before the first byte.
  EXPECT_EQ(
      to_json_text(lines[1]),
      R"({"phase":"downloading","file":"geosite.dat","downloaded":0,"total":324,"event":"progress"})");
  EXPECT_EQ(testing::read_file(home.file("geosite.dat")), rule_fixture("good", "geosite.dat"));
  auto contents = pinned.source.server.requests_for("/repos/owner/rules/contents/geosite.dat");
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].target,
            std::string("/repos/owner/rules/contents/geosite.dat?ref=") + kCommit);
  EXPECT_EQ(pinned.source.requests_for(pinned.prefix + "/geosite.dat"), 1u);
}

// An endless body is stopped at four times the size the API publishes,
// before it can fill the disk of the runtime folder.
TEST(Geodata, DownloadPastItsPublishedSizeIsStopped) {
  PinnedSource pinned;
  ScriptedAnswer endless = RuleSource::answer(std::string(64 << 10, 'e'));
  endless.endless = true;
  pinned.source.server.on(pinned.prefix + "/geosite.dat", endless);
  RuleHome home({{"geosite.dat", "truncated"}});
  const auto before = visible(home);
  expect_failed_cleanly(
      pinned.update_geosite(home), home, before,
      "The rule data file is larger than allowed; the download was stopped. The existing rule "
      "data was not changed.");
}

// geoip.dat's times are set to a whole second plus 500000000 ns, which the result shows as .5.
// --files x, which an update refuses, does not stop the check.
TEST(Geodata, CheckComparesInstalledFilesWithThePublishedChecksums) {
  RuleSource source;
  source.serve_all();
  RuleHome home({{"geosite.dat", "truncated"}, {"country.mmdb", ""}});
  struct timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, home.file("geoip.dat").c_str(), times, 0), 0);

  auto r = run_geodata(source, home, {"--check", "--json", "--files", "x"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(*lines[0].get_string("event"), "checked");
  const JsonValue* files = lines[0].get("files");
  ASSERT_NE(files, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : files->as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"geoip.dat", "geosite.dat", "country.mmdb"}));
  EXPECT_EQ(to_json_text(*files->get("geoip.dat")),
            R"({"available":false,"modified":1700000000.5})");
  EXPECT_TRUE(files->get("geosite.dat")->get("available")->as_bool());
  EXPECT_TRUE(files->get("geosite.dat")->get("modified")->is_float());
  // country.mmdb is absent: an update is available and there is no modified time.
  EXPECT_EQ(to_json_text(*files->get("country.mmdb")), R"({"available":true,"modified":null})");
  // No lock, no trace in home or in the temporary folder.
  EXPECT_FALSE(testing::path_exists(home.file(kUpdateLock)));
  EXPECT_TRUE(fs::is_empty(home.tmp));

  auto text = run_geodata(source, home, {"--check"});
  ASSERT_EQ(text.exit_code, 0);
  // In text mode only the files object is printed.
  EXPECT_EQ(text.out, to_json_text(*files) + "\n");

  // One unreadable checksum: no partial result.
  source.server.on("/base/country.mmdb.sha256sum", ScriptedAnswer::text("", 404));
  // A single checksum that cannot be read fails the whole check, with no partial result and
  // nothing left in the temporary folder.
  auto failed = run_geodata(source, home, {"--check", "--json"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(
      failed.out,
      R"({"event":"error","message":"Download failed. Check your network and try again. The existing rule data was not changed."})"
      "\n");
  EXPECT_TRUE(fs::is_empty(home.tmp));
}

// In-process updates: a stop request while installing, and the roll-back.
class GeodataInProcess : public ::testing::Test {
 protected:
  RuleSource source;
  // The environment points update_rule_data, run in this process, at the loopback source and its
  // CA file.
  EnvOverride env{
      {"CURL_CA_BUNDLE", source.ca_file}, {"GEODATA_BASE", source.base()}, {"QORVANE_LANG", "en"}};
  // The stop request is cleared after each test, so the next test starts without one pending.
  void TearDown() override { clear_stop_request(); }
};

TEST_F(GeodataInProcess, StopWhileInstallingPutsTheOldFilesBack) {
  source.serve_all();
  RuleHome home({{"geoip.dat", "truncated"}, {"geosite.dat", "truncated"}});
  auto before = visible(home);
  std::vector<std::string> phases;
  // The stop is requested as the installing phase begins, after the files have been fetched and
  // checked.
  ProgressSink sink = [&](const JsonValue& payload) {
    phases.push_back(*payload.get_string("phase"));
    if (phases.back() == "installing") request_stop();
  };
  auto r = update_rule_data(home.home, {"geoip.dat", "geosite.dat"}, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().stopped);
  EXPECT_EQ(phases.back(), "installing");
  EXPECT_EQ(visible(home), before);
  EXPECT_FALSE(leftover_work_folder(home));
  EXPECT_TRUE(lock_is_free(home));
}

TEST_F(GeodataInProcess, StopDuringTheCoreCheckEndsItAtOnce) {
  source.serve_all();
  RuleHome home({{"geoip.dat", "truncated"}});
  auto before = visible(home);
  ProgressSink sink = [](const JsonValue& payload) {
    if (*payload.get_string("phase") == "validating") request_stop();
  };
  // The core's check sleeps 30 s. A stop at validating must end the run in under 10 s.
  EnvOverride slow_core{{"MIHOMO_STANDIN_CHECK_SLEEP", "30"}};
  auto start = std::chrono::steady_clock::now();
  auto r = update_rule_data(home.home, {"geoip.dat"}, sink);
  EXPECT_LT(testing::seconds_since(start), 10.0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().stopped);
  EXPECT_EQ(visible(home), before);
  EXPECT_FALSE(leftover_work_folder(home));
}

// An install of names from a work folder, rolled back after sabotage put
// folders where files must go back.
struct RuleInstall {
  // Members are set up in declaration order: root before home and work, and the lock before the
  // transaction that uses it.
  testing::TempDir root;
  std::string home = root.mkdir("home");
  std::string work = root.mkdir("work");
  runtime::WriterLock lock = runtime::WriterLock::take(home, runtime::kTryOnce).value();
  runtime::FileTransaction change{lock, "geodata", runtime::RollBack::try_every_entry};

  // Writes "new NAME" into the work folder and registers it to replace the file of that name in
  // home.
  void stage(const std::string& name) {
    testing::write_file(work + "/" + name, "new " + name);
    change.install(home + "/" + name, work + "/" + name);
  }
  void install() {
    ASSERT_TRUE(change.begin().ok());
    ASSERT_TRUE(change.apply().ok());
  }
  // Rolls the transaction back and turns the report, together with the backup folder, into the
  // message the user sees.
  GeodataFailure roll_back() {
    runtime::RollBackReport report = change.roll_back();
    return rule_data_rolled_back(report, change.backup_folder());
  }
  // A folder with a file inside, put where name must go back, makes restoring it fail.
  void block(const std::string& name) {
    fs::remove_all(home + "/" + name);
    testing::write_file(home + "/" + name + "/x", "");
  }
};

// geoip.dat and geosite.dat had old copies. country.mmdb was new, so after the roll-back it is
// gone, and the journal folder is gone too.
TEST(RollBackRuleData, PutsBackWhatItCanAndKeepsTheRest) {
  EnvOverride lang{{"QORVANE_LANG", "en"}};
  RuleInstall install;
  install.root.write("home/geoip.dat", "old ip");
  install.root.write("home/geosite.dat", "old site");
  for (const char* name : {"country.mmdb", "geosite.dat", "geoip.dat"}) install.stage(name);
  install.install();
  GeodataFailure clean = install.roll_back();
  EXPECT_EQ(clean.message, kRuleRestored.en);
  EXPECT_FALSE(clean.stopped);
  EXPECT_EQ(install.root.read("home/geoip.dat"), "old ip");
  EXPECT_EQ(install.root.read("home/geosite.dat"), "old site");
  EXPECT_FALSE(install.root.exists("home/country.mmdb"));  // new, had no old copy
  EXPECT_FALSE(install.root.exists("home/" + std::string(runtime::kJournalFolder)));
}

TEST(RollBackRuleData, MessageTellsTheTruth) {
  EnvOverride lang{{"QORVANE_LANG", "en"}};
  // Each language gets its own override inside the loop. Once the loop ends, the outer override
  // makes the block after it English again.
  for (const std::string language : {"en", "zh"}) {
    // An old copy that cannot go back stays where the message says, in the
    // language of the moment it failed.
    EnvOverride picked{{"QORVANE_LANG", language}};
    RuleInstall install;
    install.root.write("home/geoip.dat", "old ip");
    install.stage("geoip.dat");
    install.install();
    install.block("geoip.dat");
    GeodataFailure failed = install.roll_back();
    const std::string kept = install.change.backup_folder();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(failed.message,
              language == "en"
                  ? "Save failed, and geoip.dat could not be put back. The previous copies are "
                    "kept in " + kept + "."
                  : "保存失败，且无法恢复 geoip.dat。原文件保存在 " + kept + "。");
    // Under the name of the file it saves, so the user can tell what it is.
    EXPECT_EQ(testing::read_file(kept + "/geoip.dat"), std::optional<std::string>("old ip"));
  }
  {
    // Files that were new leave no old copy behind: the bare message, in
    // the order rule data is always handled.
    RuleInstall install;
    // country.mmdb is staged first, yet the message names geoip.dat first.
    for (const char* name : {"country.mmdb", "geoip.dat"}) install.stage(name);
    install.install();
    install.block("country.mmdb");
    install.block("geoip.dat");
    GeodataFailure failed = install.roll_back();
    EXPECT_EQ(failed.message, "Save failed, and geoip.dat, country.mmdb could not be put back.");
  }
}

}  // namespace
}  // namespace qorvane
