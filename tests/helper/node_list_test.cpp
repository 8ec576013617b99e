// The two read-only views of the node list: node-speed --list (the report
// with its fingerprint and chain label) and the nodes listing of a running
// core's provider, against the stand-in core and a scripted controller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file_io.h"
#include "helper/node_list_report.h"
#include "helper/runtime_home.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;

// The rule line printed above and below every listing: 56 dashes, shared by all expected outputs
// in this file.
const std::string kRule(56, '-');

// One listing line: number, alive mark, the name padded to 34 characters, the delay.
std::string row(int number, const char* mark, const std::string& name, size_t characters,
                const std::string& delay) {
  // Numbers below 10 get two leading spaces and larger ones one, so the dots line up for up to 99
  // rows: 3 gives "  3." and 12 gives " 12.".
  std::string line =
      (number < 10 ? "  " : " ") + std::to_string(number) + ". [" + mark + "] " + name;
  // The padding comes from the character count passed in, not name.size(), because names such as
  // "香港 01" take more bytes than characters. For example, 5 characters leave 29 spaces. A name of
  // 34 or more characters gets no padding, so a 40-character name pushes its delay further right.
  if (characters < 34) line += std::string(34 - characters, ' ');
  return line + " " + delay + "\n";
}

// The fingerprint of a file as the report builds it: inode, mtime in ns, size.
std::string stamp_of(const std::string& path, bool with_inode) {
  struct stat st;
  // The path is streamed into the failure message so a failed stat names the file that was not
  // there.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The seconds are widened to 128 bits before being multiplied by 10^9, so the product cannot
  // overflow. For example, 1234567 s and 891 ns give 1234567000000891.
  unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  std::string digits;
  // std::to_string has no __int128 overload, so the digits are built by hand, least significant
  // first and inserted at the front. The do-while still yields "0" for a zero time.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
    ns /= 10;
  } while (ns != 0);
  // The inode is only included when asked for. A fingerprint therefore has two colons with the
  // nodes file alone and four once the chain file's mtime:size is appended.
  return (with_inode ? std::to_string(st.st_ino) + ":" : "") + digits + ":" +
         std::to_string(st.st_size);
}

// Each test gets a fresh runtime home. The second node name mixes Chinese characters and a space,
// which checks that UTF-8 names pass into the JSON report as they are, unescaped.
class NodeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before every test; tests that remove or empty this file, or add a chain file, do so
    // afterwards.
    qt::write_file(
        rt.path("providers/nodes.yaml"),
        "proxies:\n"
        "  - {name: a, type: ss, server: 127.0.0.1, port: 1001, cipher: aes-128-gcm, password: x}\n"
        "  - {name: 香港 b, type: trojan, server: 127.0.0.1, port: 1002, password: y}\n");
  }
  // node-speed --list through the program: its output and exit status.
  std::pair<std::string, int> list(const char* lang = "en") {
    // Failures are reported as JSON on stdout with exit status 1 (see ReportFailures), so stderr
    // is expected to stay empty on every run.
    qt::ProgramResult r = rt.helper({"node-speed", "--list"}, "", {{"QORVANE_LANG", lang}});
    EXPECT_EQ(r.err, "") << r.describe();
    return {r.out, r.exit_code};
  }
  // The nodes file is stamped with its inode and the chain file without one, in the same order the
  // fingerprint joins them.
  std::string nodes_stamp() { return stamp_of(rt.path("providers/nodes.yaml"), true); }
  std::string chain_stamp() { return stamp_of(rt.path(".zomra-chain.json"), false); }

  qt::RuntimeHome rt;
};

// Without a chain file the report has an empty labels object and a chain object that is disabled
// with empty entry and exit.
TEST_F(NodeListTest, ReportWithoutChain) {
  EXPECT_EQ(list(), std::make_pair(R"({"fingerprint":")" + nodes_stamp() +
                                       R"(","names":["a","香港 b"],"labels":{},)"
                                       R"("chain":{"enabled":false,"entry":"","exit":""}})"
                                       "\n",
                                   0));
  // Exactly two colons without a chain file.
  std::string fingerprint = node_list_fingerprint(rt.home);
  // Two colons means inode:mtime:size and nothing more.
  EXPECT_EQ(std::count(fingerprint.begin(), fingerprint.end(), ':'), 2);

  // Only the bool true turns the chain on; the chain file's own keys are kept.
  qt::write_file(rt.path(".zomra-chain.json"), R"({"enabled":"true","entry":"x","extra":[1]})");
  // The text "true" is not the bool true, so no extra name or label appears. Even so, the chain
  // object is echoed exactly as stored, including the unknown "extra" key, and the fingerprint
  // grows by the chain stamp.
  EXPECT_EQ(list().first, R"({"fingerprint":")" + nodes_stamp() + ":" + chain_stamp() +
                              R"(","names":["a","香港 b"],"labels":{},)"
                              R"("chain":{"enabled":"true","entry":"x","extra":[1]}})"
                              "\n");
}

// With the chain enabled, the name ZOMRA_CHAIN_EXIT is appended after the provider's names and
// labelled in the chosen language.
TEST_F(NodeListTest, ReportWithChain) {
  qt::write_file(rt.path(".zomra-chain.json"),
                 R"({"enabled":true,"entry":"a","exit":"香港 b","original_groups":[]})");
  // The expected report is split around the label so the same prefix and suffix serve both
  // languages.
  const std::string tail =
      R"(","names":["a","香港 b","ZOMRA_CHAIN_EXIT"],"labels":{"ZOMRA_CHAIN_EXIT":")";
  const std::string chain =
      R"("},"chain":{"enabled":true,"entry":"a","exit":"香港 b","original_groups":[]}})";
  std::string fingerprint = nodes_stamp() + ":" + chain_stamp();
  EXPECT_EQ(list("en"), std::make_pair(R"({"fingerprint":")" + fingerprint + tail +
                                           "Chain proxy · a → 香港 b" + chain + "\n",
                                       0));
  // Only the label text changes with the language; the names, fingerprint and chain object are
  // identical.
  EXPECT_EQ(list("zh").first,
            R"({"fingerprint":")" + fingerprint + tail + "链式代理 · a → 香港 b" + chain + "\n");
  // Entry and exit that are missing or not texts count as empty.
  qt::write_file(rt.path(".zomra-chain.json"), R"({"enabled":true,"exit":5})");
  // A missing entry and a numeric exit both become empty, so the label keeps its separator and
  // arrow with nothing on either side.
  EXPECT_NE(list().first.find(R"("labels":{"ZOMRA_CHAIN_EXIT":"Chain proxy ·  → "})"),
            std::string::npos);
}

TEST_F(NodeListTest, FingerprintFollowsBothFiles) {
  const std::string plain = node_list_fingerprint(rt.home);
  qt::write_file(rt.path(".zomra-chain.json"), R"({"enabled":false})");
  const std::string with_chain = node_list_fingerprint(rt.home);
  // rfind(x, 0) == 0 checks that the plain fingerprint is a prefix followed by a colon.
  EXPECT_EQ(with_chain.rfind(plain + ":", 0), 0u);
  EXPECT_EQ(std::count(with_chain.begin(), with_chain.end(), ':'), 4);
  // Touching the chain file alone changes the stamp; removing it drops its two fields.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 891}};
  ASSERT_EQ(::utimensat(AT_FDCWD, rt.path(".zomra-chain.json").c_str(), times, 0), 0);
  // The 17 is the byte length of the file written above, {"enabled":false}.
  EXPECT_EQ(node_list_fingerprint(rt.home), plain + ":1234567000000891:17");
  std::filesystem::remove(rt.path(".zomra-chain.json"));
  EXPECT_EQ(node_list_fingerprint(rt.home), plain);
  // A time before 1970 counts as 0.
  struct timespec early[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, rt.path("providers/nodes.yaml").c_str(), early, 0), 0);
  // The inode and size come from file_stamp, so only the clamped time field is under test here.
  EXPECT_EQ(node_list_fingerprint(rt.home),
            std::to_string(file_stamp(rt.path("providers/nodes.yaml")).inode) +
                ":0:" + std::to_string(file_stamp(rt.path("providers/nodes.yaml")).size));
  std::filesystem::remove(rt.path("providers/nodes.yaml"));
  // Without the nodes file the fingerprint is the fixed word "missing", even when a chain file
  // exists.
  EXPECT_EQ(node_list_fingerprint(rt.home), "missing");
}

TEST_F(NodeListTest, ReportFailures) {
  // The chain file parses as JSON but is an array, not an object, so the report fails with exit
  // status 1.
  qt::write_file(rt.path(".zomra-chain.json"), "[1]");
  EXPECT_EQ(list(),
            std::make_pair(std::string(R"({"ok":false,"error":"Could not read the chain config."})"
                                       "\n"),
                           1));
  std::filesystem::remove(rt.path("providers/nodes.yaml"));
  EXPECT_EQ(list("zh"), std::make_pair(std::string(R"({"ok":false,"error":"无法读取节点文件。"})"
                                                   "\n"),
                                       1));
  // An empty provider file gets the same message as one over the size limit.
  qt::write_file(rt.path("providers/nodes.yaml"), "");
  EXPECT_EQ(list().first,
            R"({"ok":false,"error":"The subscription is empty or over the 16 MB limit."})"
            "\n");
}

// The nodes listing. Words: PROVIDER CONTROLLER SECRET.
class NodesCommandTest : public ::testing::Test {
 protected:
  // Each run prepends the "nodes" command to the words and sets only the language. It calls the
  // helper directly, without a runtime home.
  qt::ProgramResult nodes(const std::vector<std::string>& words, const char* lang = "en") {
    std::vector<std::string> all{"nodes"};
    all.insert(all.end(), words.begin(), words.end());
    qt::RunOptions options;
    options.env = {{"QORVANE_LANG", lang}};
    return qt::run_program(qt::helper_program(), all, options);
  }
  qt::IsolatedEnv env;
};

TEST_F(NodesCommandTest, ScriptedController) {
  qt::TestServer controller;
  // Each entry covers one case. Of two history entries only the last delay (123) counts. A delay
  // of 0, 1.5 or the largest 64-bit value prints timeout, while -3 is kept. A missing name prints
  // "?". An alive flag that is the text "true", or is missing, counts as DEAD. A missing or
  // non-array history prints not tested.
  std::string answer =
      R"({"proxies":[)"
      R"({"name":"香港 01","alive":true,"history":[{"delay":10},{"delay":123}]},)"
      R"({"name":"a-name-of-forty-characters-aaaaaaaaaaaaa","alive":true,"history":[{"delay":0}]},)"
      R"({"alive":"true","history":[]},)"
      R"({"name":"x","alive":false},)"
      R"({"name":"y","alive":true,"history":[{"delay":1.5}]},)"
      R"({"name":"z","alive":true,"history":[{"delay":-3}]},)"
      R"({"name":"w","alive":true,"history":[{"delay":18446744073709551615}]},)"
      R"({"name":"v","history":{"delay":5}}]})";
  // Each provider name maps to its own endpoint under /providers/proxies/. The unregistered
  // "missing" provider is used below.
  controller.on("/providers/proxies/sub", qt::ScriptedAnswer::json(answer));
  controller.on("/providers/proxies/none", qt::ScriptedAnswer::json(R"({"proxies":[]})"));
  controller.on("/providers/proxies/odd", qt::ScriptedAnswer::json(R"({"proxies":{}})"));
  controller.on("/providers/proxies/text", qt::ScriptedAnswer::text("proxies"));
  // The same well-formed body with status 503 must still count as a failed fetch.
  controller.on("/providers/proxies/busy", qt::ScriptedAnswer::json(answer, 503));
  controller.start();
  const std::string address = "127.0.0.1:" + std::to_string(controller.port());

  qt::ProgramResult listed = nodes({"sub", address});
  EXPECT_EQ(listed.exit_code, 0) << listed.describe();
  // Available counts the OK rows, 5 of the 8, whatever their delay shows.
  EXPECT_EQ(listed.out,
            "provider: sub   nodes: 8\n" + kRule + "\n" + row(1, "OK ", "香港 01", 5, "123 ms") +
                row(2, "OK ", "a-name-of-forty-characters-aaaaaaaaaaaaa", 40, "timeout") +
                row(3, "DEAD", "?", 1, "not tested") + row(4, "DEAD", "x", 1, "not tested") +
                row(5, "OK ", "y", 1, "timeout") + row(6, "OK ", "z", 1, "-3 ms") +
                row(7, "OK ", "w", 1, "timeout") + row(8, "DEAD", "v", 1, "not tested") + kRule +
                "\nAvailable: 5/8\n");
  ASSERT_EQ(controller.requests().size(), 1u);
  // With no secret word, no Authorization header is sent at all.
  EXPECT_FALSE(controller.requests()[0].has_header("Authorization"));

  qt::ProgramResult zh = nodes({"sub", address, "s3cret"}, "zh");
  // Only the count label is translated; "provider:" stays the same in both languages.
  EXPECT_EQ(zh.out.substr(0, zh.out.find('\n')), "provider: sub   节点数: 8");
  EXPECT_NE(zh.out.find(row(2, "OK ", "a-name-of-forty-characters-aaaaaaaaaaaaa", 40, "超时")),
            std::string::npos);
  EXPECT_NE(zh.out.find(row(4, "DEAD", "x", 1, "未测速")), std::string::npos);
  EXPECT_NE(zh.out.find("\n可用: 5/8\n"), std::string::npos);
  // The third word is sent as a bearer token.
  EXPECT_EQ(controller.requests().back().header("Authorization"), "Bearer s3cret");

  struct Case {
    std::vector<std::string> words;
    const char* lang;
    std::string out;
  } failures[] = {
      {{"none", address}, "en", "(The subscription has no nodes. Check its format or link.)\n"},
      {{"none", address}, "zh", "(订阅中没有任何节点 —— 检查订阅格式或链接是否有效)\n"},
      {{"odd", address}, "en", "✗ Could not fetch provider data\n"},
      {{"text", address}, "en", "✗ Could not fetch provider data\n"},
      {{"busy", address}, "en", "✗ Could not fetch provider data\n"},
      {{"missing", address}, "zh", "✗ 无法获取 provider 数据\n"},
  };
  // Every failure, including an empty list, prints one line on stdout and exits with status 1.
  for (const Case& c : failures) {
    qt::ProgramResult r = nodes(c.words, c.lang);
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(r.exit_code, 1) << c.words[0];
  }
  qt::ClosedPort closed;
  // A port with nothing listening gives the same message as a bad answer.
  EXPECT_EQ(nodes({"sub", "127.0.0.1:" + std::to_string(closed.port())}).out,
            "✗ Could not fetch provider data\n");
}

TEST_F(NodesCommandTest, StandInCore) {
  qt::RuntimeHome rt;
  rt.start_core();
  // A delay test of an unreachable node leaves it dead with a timeout.
  runtime::ControllerRequest delay;
  delay.address = rt.controller();
  // The delay test targets port 1 on loopback with a 500 ms timeout, so node a fails its test.
  delay.path = "/proxies/a/delay?timeout=500&url=http%3A%2F%2F127.0.0.1%3A1%2F";
  delay.secret = rt.secret;
  auto tested = ask_controller(delay, std::chrono::seconds(5));
  // Only the request itself must succeed; the failed delay shows up afterwards as DEAD with
  // timeout.
  ASSERT_TRUE(tested.ok());
  qt::ProgramResult listed = nodes({"nodes", rt.controller(), rt.secret});
  EXPECT_EQ(listed.exit_code, 0) << listed.describe();
  EXPECT_EQ(listed.out,
            "provider: nodes   nodes: 4\n" + kRule + "\n" + row(1, "DEAD", "a", 1, "timeout") +
                row(2, "OK ", "b", 1, "not tested") + row(3, "OK ", "c", 1, "not tested") +
                row(4, "OK ", "d", 1, "not tested") + kRule + "\nAvailable: 3/4\n");
  // The core wants its secret.
  EXPECT_EQ(nodes({"nodes", rt.controller()}).out, "✗ Could not fetch provider data\n");
}

// No words: provider "nodes" on 127.0.0.1:9090, no secret.
TEST_F(NodesCommandTest, DefaultsFixedPorts) {
  // The default address is what is under test, so the server must sit on the fixed controller port
  // rather than a free one.
  QORVANE_FIXED_PORTS_TEST({qt::kControllerPort});
  qt::TestServer controller;
  controller.on("/providers/proxies/nodes",
                qt::ScriptedAnswer::json(R"({"proxies":[{"name":"n","alive":true}]})"));
  controller.start_on(qt::kControllerPort);
  // No words at all, so the provider name, address and lack of secret all come from the defaults.
  qt::ProgramResult r = nodes({});
  EXPECT_EQ(r.out, "provider: nodes   nodes: 1\n" + kRule + "\n" +
                       row(1, "OK ", "n", 1, "not tested") + kRule + "\nAvailable: 1/1\n");
  ASSERT_EQ(controller.requests().size(), 1u);
  EXPECT_FALSE(controller.requests()[0].has_header("Authorization"));
}

}  // namespace
}  // namespace qorvane
