// node-speed --node: curl's write-out, the result object, curl's arguments,
// and downloads through the stand-in core to a local HTTPS sample endpoint
// (complete, short, missing, through a dead node, through the chain), with a
// replaced curl for the deadline.
#include "helper/download_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "helper/speed_home.h"
#include "support/fake_core.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;

// Each case is a curl write-out of status, size and seconds. The parser returns the seconds only
// when the status is 200, the size truncates to exactly 1000000, and the time is finite and above
// zero; otherwise it returns nullopt. "200 999999 0.5" fails on the size and "200 1000000 -0.5" on
// the time. 65736 is 65536 + 200, so a status kept in 16 bits would read as 200; it must be
// refused instead.
TEST(DownloadWriteOut, CompleteSamplesOnly) {
  struct Case {
    const char* output;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"200 1000000 0.5", 0.5},
      {"200 1000000.000 0.500000\n", 0.5},
      {"  200\t1000000\n\n0.25  ", 0.25},
      {"200\u30001000000\u00a00.5", 0.5},  // Unicode white space separates too
      {"+200 1000000 0.5 trailing words", 0.5},
      {"200 1e6 5e-1", 0.5},
      {"200 1000000.9 0.5", 0.5},  // the size truncated towards zero
      {"200 +1000000 +0.5", 0.5},
      {"200 999999 0.5", std::nullopt},
      {"200 1000001 0.5", std::nullopt},
      {"404 1000000 0.5", std::nullopt},
      {"000 0 0.000", std::nullopt},
      {"200 1000000 0", std::nullopt},
      {"200 1000000 -0.5", std::nullopt},
      {"200 1000000", std::nullopt},
      {"", std::nullopt},
      {"200 1000000 0.5s", std::nullopt},
      {"200x 1000000 0.5", std::nullopt},
      {"65736 1000000 0.5", std::nullopt},  // past 16 bits
      {"200 1,000,000 0.5", std::nullopt},
      {"200 1000000 .", std::nullopt},
      {"200 1000000 1e", std::nullopt},
      {"200 1000000 nan", std::nullopt},
      {"200 1000000 inf", std::nullopt},
      {"200 1000000 \xff"
       "0.5",
       std::nullopt},
  };
  // The trace tags a failure with the output text, since the loop alone does not show which case
  // failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_download_write_out(c.output), c.seconds);
  }
}

// The speed is the 1000000 bytes over the seconds, in millions of bytes: 0.5 s gives 2.0 and 4 s
// gives 0.25. Whole seconds are written with a fraction, as in 4.0.
TEST(DownloadResult, SpeedFromTheTime) {
  EXPECT_EQ(to_json_text(download_result(0.5)),
            R"({"ok":true,"megabytes_per_second":2.0,"bytes":1000000,"seconds":0.5})");
  EXPECT_EQ(to_json_text(download_result(4)),
            R"({"ok":true,"megabytes_per_second":0.25,"bytes":1000000,"seconds":4.0})");
  // A time too small for a finite speed.
  EXPECT_EQ(to_json_text(download_result(1e-320)),
            R"({"ok":true,"megabytes_per_second":null,"bytes":1000000,"seconds":1e-320})");
}

// curl goes only through the session's loopback port. The empty --noproxy list is what keeps a
// no_proxy setting in the environment from sending the sample around the node. Identity encoding
// makes size_download count the raw 1000000 bytes, and --globoff stops curl from reading brackets
// in the URL as a pattern.
TEST(DownloadCurlArguments, ThroughTheSessionPortOnly) {
  EXPECT_EQ(download_curl_arguments(40123, "https://h.example/__down?bytes=1000000"),
            (std::vector<std::string>{"-sS", "--proxy", "http://127.0.0.1:40123", "--noproxy", "",
                                      "--connect-timeout", "6", "--max-time", "12", "-H",
                                      "Accept-Encoding: identity", "-o", "/dev/null", "-w",
                                      "%{http_code} %{size_download} %{time_total}", "--globoff",
                                      "https://h.example/__down?bytes=1000000"}));
}

// Every run through download() also checks that stderr is empty and that no leftover files and no
// session core remain, so each case below checks cleanup too.
class DownloadTest : public ::testing::Test {
 protected:
  // --node NAME through the built helper: its output and exit status.
  std::pair<std::string, int> download(const std::string& name, const qt::EnvChanges& env = {}) {
    qt::ProgramResult run = s.speed({"--node", name}, env);
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_TRUE(s.leftovers().empty());
    EXPECT_TRUE(s.session_cores().empty());
    return {run.out, run.exit_code};
  }
  // The message goes in unescaped, so it may only hold text that needs no JSON escaping.
  static std::string failure(const std::string& message) {
    return R"({"ok":false,"error":")" + message + "\"}\n";
  }

  qt::SpeedHome s;
};

TEST_F(DownloadTest, CompleteSampleThroughTheNode) {
  // no_proxy is "*" here, yet the sample must still arrive through the node.
  auto [out, status] = download(qt::kLiveTls, {{"no_proxy", "*"}, {"NO_PROXY", "*"}});
  ASSERT_EQ(status, 0) << out;
  auto parsed = parse_json(out);
  ASSERT_TRUE(parsed.ok()) << out;
  EXPECT_TRUE(parsed->get("ok")->as_bool());
  EXPECT_EQ(parsed->get("bytes")->to_int64(), 1000000);
  double seconds = parsed->get("seconds")->to_double();
  EXPECT_GT(seconds, 0);
  EXPECT_NEAR(parsed->get("megabytes_per_second")->to_double(), 1 / seconds, 1e-9 / seconds);
  // The sample came through the session: curl asked for it exactly so.
  auto asked = s.tls.requests_for("/__down");
  // One request only: the sample is fetched once, with no retry.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/__down?bytes=1000000");
  EXPECT_EQ(asked[0].header("Accept-Encoding"), "identity");
}

// A short body (999999 bytes) and a 404 both make the write-out parse fail, so they share one
// message. Every failure exits with status 1.
TEST_F(DownloadTest, IncompleteOrFailedDownloads) {
  {
    SCOPED_TRACE("short sample");
    s.tls.on("/__down", qt::ScriptedAnswer::bytes(999'999));
    EXPECT_EQ(download(qt::kLiveTls), std::make_pair(failure("Download sample incomplete"), 1));
  }
  {
    SCOPED_TRACE("not found");
    s.tls.on("/__down", qt::ScriptedAnswer::text("gone", 404));
    EXPECT_EQ(download(qt::kLiveTls), std::make_pair(failure("Download sample incomplete"), 1));
  }
  {
    SCOPED_TRACE("dead node");
    EXPECT_EQ(download(qt::kDeadTls),
              std::make_pair(failure("Download test timed out or the connection failed"), 1));
  }
  {
    // Names that are not in the node list, the empty one included, are refused before any core
    // starts.
    SCOPED_TRACE("a node that is no longer listed: no core starts");
    EXPECT_EQ(download("gone"),
              std::make_pair(failure("Subscription nodes changed. Test again."), 1));
    EXPECT_EQ(download(""), std::make_pair(failure("Subscription nodes changed. Test again."), 1));
  }
  {
    SCOPED_TRACE("the chain's row while the chain is off");
    EXPECT_EQ(download("ZOMRA_CHAIN_EXIT"), std::make_pair(failure("Chain proxy is off"), 1));
  }
  {
    SCOPED_TRACE("the session's proxy port never opens");
    EXPECT_EQ(download(qt::kLiveTls, {{"MIHOMO_STANDIN_EXIT", "1"}}),
              std::make_pair(failure("Could not start an isolated speed-test session"), 1));
  }
  {
    // With the core's program gone, the message follows QORVANE_LANG.
    SCOPED_TRACE("no core installed, in Chinese");
    std::filesystem::remove(s.rt.path("mihomo"));
    EXPECT_EQ(download(qt::kLiveTls, {{"QORVANE_LANG", "zh"}}),
              std::make_pair(failure("检测会话无法启动"), 1));
  }
}

// The chain goes from the added node to the live TLS node and succeeds. A chain whose exit is no
// longer listed fails with status 1.
TEST_F(DownloadTest, ThroughTheChain) {
  // The stand-in's entry connects to its own server, so the entry here is
  // one more node on the sample's server.
  qt::write_file(s.rt.path("providers/nodes.yaml"),
                 s.nodes_yaml() + "  - {name: hop, type: ss, server: 127.0.0.1, port: " +
                     std::to_string(s.tls.port()) + ", cipher: aes-128-gcm, password: x}\n");
  s.chain_on("hop", qt::kLiveTls);
  auto [out, status] = download("ZOMRA_CHAIN_EXIT");
  EXPECT_EQ(status, 0) << out;
  s.chain_on(qt::kLivePlain, "gone");
  std::tie(out, status) = download("ZOMRA_CHAIN_EXIT");
  EXPECT_EQ(status, 1) << out;
}

// curl replaced in this process: the session's port reaches it, and a curl
// that hangs is killed at the deadline with the session core still stopped.
TEST_F(DownloadTest, CurlRunsAgainstTheSessionAndItsDeadline) {
  // Outside the temporary folder, which must stay empty.
  const std::string bin = s.rt.path("../bin");
  std::filesystem::create_directories(bin);
  qt::EnvOverride en{{"QORVANE_LANG", "en"}};
  DownloadOptions options;
  // The script writes its arguments one per line into args beside itself and answers a write-out
  // of 0.125 s, so the speed is 1 / 0.125 = 8.0.
  options.curl = qt::write_script(bin, "curl",
                                  "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                                  "printf '200 1000000 0.125'\n");
  auto result = run_download_test(s.rt.home, qt::kLiveTls, options);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->get("megabytes_per_second")->to_double(), 8.0);
  std::string args = qt::read_file(bin + "/args").value_or("");
  // The port changes with every session, so only the loopback prefix after --proxy is matched.
  EXPECT_NE(args.find("--proxy\nhttp://127.0.0.1:"), std::string::npos) << args;
  EXPECT_NE(args.find("\n" + s.tls.url("/__down?bytes=1000000") + "\n"), std::string::npos) << args;

  // This curl never answers. With a one-second deadline the run must end well under 5 s, with no
  // core left running.
  options.curl = qt::write_script(bin, "slow-curl", "exec sleep 30\n");
  options.curl_deadline_seconds = 1;
  auto start = std::chrono::steady_clock::now();
  result = run_download_test(s.rt.home, qt::kLiveTls, options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Download test timed out or the connection failed");
  EXPECT_LT(qt::seconds_since(start), 5.0);
  EXPECT_TRUE(s.session_cores().empty());
  EXPECT_TRUE(s.leftovers().empty());

  // A curl that cannot be started is reported the same way as a timeout.
  options.curl = bin + "/missing-curl";
  EXPECT_EQ(run_download_test(s.rt.home, qt::kLiveTls, options).error(),
            "Download test timed out or the connection failed");
}

}  // namespace
}  // namespace qorvane
