/*
 * Tests the shell's runtime-folder helpers against the real folder named by MIHOMO_HOME. Covered
 * are paths, the environment and outcomes of runCommand, the pid-file and controller checks behind
 * coreIsRunning, the stored API secret, and controllerGet against a scripted local HTTP server.
 * Tests write .api-secret, .mihomo.pid and the language setting, and TearDown removes them so each
 * test starts without them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QSettings>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/Bundle.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "appqt/user_defaults.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAnswer;
using testing::TempDir;
using testing::TestServer;

class CoreShell : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {".api-secret", ".mihomo.pid"})
      std::filesystem::remove_all(coreHome() + "/" + name);
    appqt::user_defaults()->remove("QorvaneLanguage");
  }
  void write(const std::string& name, const std::string& content) {
    testing::write_file(coreHome() + "/" + name, content);
  }
  void useLanguage(const char* code) { appqt::user_defaults()->setValue("QorvaneLanguage", code); }
};

TEST_F(CoreShell, PathsOfTheRuntimeFolder) {
  // The runtime folder is read from MIHOMO_HOME, and the other paths are built on it.
  EXPECT_EQ(coreHome(), std::getenv("MIHOMO_HOME"));
  EXPECT_EQ(pidFilePath(), coreHome() + "/.mihomo.pid");
  EXPECT_EQ(secretFilePath(), coreHome() + "/.api-secret");
  EXPECT_EQ(controllerAddress(), "127.0.0.1:9090");
}

TEST_F(CoreShell, HelperOutsideABundleIsTheRuntimeCopy) {
  // The test program is no bundle, so its Contents/MacOS/qorvane-helper is missing.
  EXPECT_EQ(helperPath("/some/home"), "/some/home/qorvane-helper");
  EXPECT_EQ(bundleExecutablePath("qorvane-helper"),
            mainBundlePath() + "/Contents/MacOS/qorvane-helper");
  EXPECT_EQ(bundleInfoString("CFBundleVersion"), std::nullopt);
}

TEST_F(CoreShell, ChildEnvironmentFollowsTheLanguage) {
  testing::EnvOverride env({{"PATH", "/elsewhere"}, {"QORVANE_TEST_PASS", "kept"}});
  useLanguage("en");
  auto environment = childEnvironment();
  // PATH is replaced by a fixed list while other variables pass through. QORVANE_LANG follows the
  // stored language at each call.
  EXPECT_EQ(environment["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin");
  EXPECT_EQ(environment["QORVANE_LANG"], "en");
  EXPECT_EQ(environment["QORVANE_TEST_PASS"], "kept");
  useLanguage("zh");
  EXPECT_EQ(childEnvironment()["QORVANE_LANG"], "zh");
  // The spawned shell sees that environment, which printing both values shows.
  EXPECT_EQ(runCommand("/bin/sh", {"-c", "printf %s \"$QORVANE_LANG|$PATH\""}, std::nullopt, 5).out,
            "zh|/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin");
}

TEST_F(CoreShell, RunCommandOutcomes) {
  useLanguage("en");
  // Each case runs its script through /bin/sh. Standard error is captured with the output, and
  // input is fed and then closed. A 1 MiB input that is never read must not block the script, and
  // output that isn't UTF-8 yields empty text while keeping the status. pwd -P, compared with the
  // canonical path, shows that the runtime folder is the working directory.
  const struct {
    const char* what;
    const char* script;
    std::optional<std::string> input;
    int32_t status;
    std::string out;
  } cases[] = {
      {"standard error shows up", "echo err >&2; exit 2", std::nullopt, 2, "err\n"},
      {"input then end of file", "cat; echo .", "节点\nlink", 0, "节点\nlink.\n"},
      {"input never read", "echo done", std::string(1 << 20, 'x'), 0, "done\n"},
      {"not UTF-8 gives empty text", "printf 'a\\377'", std::nullopt, 0, ""},
      {"runs in the runtime folder", "pwd -P", std::nullopt, 0,
       std::filesystem::canonical(coreHome()).string() + "\n"},
  };
  for (const auto& c : cases) {
    // The last argument is the time limit in seconds.
    RunResult result = runCommand("/bin/sh", {"-c", c.script}, c.input, 5);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.out, c.out) << c.what;
  }
}

TEST_F(CoreShell, RunCommandFailuresInTheCurrentLanguage) {
  for (auto [code, couldNotRun, timedOut] :
       {std::tuple{"en", "Could not run: ", "Command timed out"},
        std::tuple{"zh", "无法执行: ", "命令超时"}}) {
    useLanguage(code);
    // A program that can't be started gives status -1 and a message with the localized prefix.
    RunResult missing = runCommand("/nonexistent/helper", {"node-manager"}, std::nullopt, 5);
    EXPECT_EQ(missing.status, -1);
    EXPECT_TRUE(missing.out.starts_with(couldNotRun)) << missing.out;
    auto started = std::chrono::steady_clock::now();
    // With a 0.2 s limit the 30 s sleep is cut short. The status is -2, and the partial output is
    // replaced by the localized timeout text.
    RunResult late = runCommand("/bin/sh", {"-c", "echo partial; sleep 30"}, std::nullopt, 0.2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(late.status, -2);
    EXPECT_EQ(late.out, timedOut);
  }
}

TEST_F(CoreShell, CoreIsRunningFromThePidFile) {
  // With no pid file the core is not running.
  EXPECT_FALSE(coreIsRunning());
  // The test's own pid is used because it belongs to a live process. Surrounding spaces, a line
  // end and a plus sign are accepted. Trailing letters, empty text, zero, negatives and
  // out-of-range numbers are not.
  const std::pair<std::string, bool> cases[] = {
      {"  " + std::to_string(::getpid()) + "\n", true},
      {"+" + std::to_string(::getpid()), true},
      {"12a", false},
      {"", false},
      {"0", false},
      {"-1", false},
      {"99999999999", false},
  };
  for (const auto& [text, running] : cases) {
    write(".mihomo.pid", text);
    EXPECT_EQ(coreIsRunning(), running) << text;
  }
}

TEST_F(CoreShell, ApiSecret) {
  // A missing file gives an empty secret, and a trailing line end is trimmed. Bytes that aren't
  // UTF-8 also give an empty secret.
  EXPECT_EQ(apiSecret(), "");
  write(".api-secret", "abc\n");
  EXPECT_EQ(apiSecret(), "abc");
  write(".api-secret", "\xff");
  EXPECT_EQ(apiSecret(), "");
}

TEST_F(CoreShell, ControllerGetReturnsAnyBody) {
  TestServer server;
  server.on("/rules", ScriptedAnswer::json(R"({"rules":[]})"));
  server.on("/denied", ScriptedAnswer::json(R"({"message":"Unauthorized"})", 401));
  server.on("/empty", ScriptedAnswer::text("", 204));
  server.on("/bytes", ScriptedAnswer::text("\xff"));
  ScriptedAnswer slow = ScriptedAnswer::text("late");
  // Three seconds before the headers is beyond the 0.3 s limit used below.
  slow.delay_before_headers = 3s;
  server.on("/slow", slow);
  server.start();

  EXPECT_EQ(controllerGet(server.url("/rules"), 2), R"({"rules":[]})");
  // No secret file exists yet, so no Authorization header is sent.
  EXPECT_FALSE(server.requests().back().has_header("Authorization"));
  write(".api-secret", "s3\n");
  // The status is not examined: an error answer's body comes back too.
  EXPECT_EQ(controllerGet(server.url("/denied"), 2), R"({"message":"Unauthorized"})");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer s3");
  EXPECT_EQ(controllerGet(server.url("/empty"), 2), "");
  // An empty 204 body gives an empty string, but a body that isn't UTF-8 gives no value.
  EXPECT_EQ(controllerGet(server.url("/bytes"), 2), std::nullopt);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(controllerGet(server.url("/slow"), 0.3), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // An unparsable URL gives no value rather than failing the test.
  EXPECT_EQ(controllerGet("::not a url::", 1), std::nullopt);
}

class CoreShellFixedPorts : public CoreShell {};

TEST_F(CoreShellFixedPorts, UnreadablePidFileAsksTheController) {
  QORVANE_FIXED_PORTS_TEST();
  // A directory in place of the pid file can't be read, so coreIsRunning falls back to asking the
  // controller, which is not listening yet.
  std::filesystem::create_directory(pidFilePath());
  EXPECT_FALSE(coreIsRunning());
  TestServer controller;
  // Any answer with a body counts, even one refusing the secret.
  controller.on("/version", ScriptedAnswer::json(R"({"message":"Unauthorized"})", 401));
  // On the fixed port this server stands in for the controller that coreIsRunning asks.
  controller.start_on(testing::kControllerPort);
  EXPECT_TRUE(coreIsRunning());
}

}  // namespace
}  // namespace qorvane::ui
