/*
 * Tests the system layer against the runtime folder that config_dir() names: the controller
 * secret, the pid file, the top-level tun key of config.yaml, commands run in that folder,
 * requests to the controller on its fixed port and the HTTP agent. RuntimeFiles writes files into
 * that folder, and its TearDown deletes them again together with the stored language, so every
 * test starts without them. Two end-to-end tests launch the built application offscreen with a
 * keyfile settings store and check how it ends: after a reopen and SIGTERM, and on a signal or
 * Quit while the routing window holds an unsaved edit.
 */
#include "app/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QSettings>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "appqt/user_defaults.h"
#include "desktop/ReopenChannel.h"
#include "support/fixture_bundle.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAnswer;
using testing::TestServer;

// Files written into the runtime folder, removed again after each test.
class RuntimeFiles : public ::testing::Test {
 protected:
  // remove_all also clears the directory that UnreadablePidFileAsksTheController puts where the
  // pid file would be, which plain remove would not.
  void TearDown() override {
    for (const char* name : {".api-secret", ".mihomo.pid", "config.yaml"})
      std::filesystem::remove_all(config_dir() + "/" + name);
    // Only CommandTimesOutInWholeSeconds sets this key, to pin the language of the timeout
    // message.
    appqt::user_defaults()->remove("QorvaneLanguage");
  }
  void write(const std::string& name, const std::string& content) {
    testing::write_file(config_dir() + "/" + name, content);
  }
};

// The test environment must set MIHOMO_HOME; otherwise getenv gives null and the comparison is not
// meaningful.
TEST_F(RuntimeFiles, RuntimeFolderIsMihomoHome) {
  EXPECT_EQ(config_dir(), std::getenv("MIHOMO_HOME"));
}

// With no file, the secret is the empty string. Surrounding whitespace is trimmed, so "  second\n"
// gives "second". The second write is seen, so the value is not kept between calls.
TEST_F(RuntimeFiles, SecretReadAnewOnEveryCall) {
  EXPECT_EQ(read_controller_secret(), "");
  write(".api-secret", std::string(64, 'f') + "\n");
  EXPECT_EQ(read_controller_secret(), std::string(64, 'f'));
  write(".api-secret", "  second\n");
  EXPECT_EQ(read_controller_secret(), "second");
}

// The test's own pid, padded with a space and a newline, counts as running. Non-numbers, empty
// text, 0, -1 and 4294967295 each count as not running.
TEST_F(RuntimeFiles, CoreRunningFromThePidFile) {
  EXPECT_FALSE(core_running());
  write(".mihomo.pid", " " + std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(core_running());
  for (const char* text : {"abc", "", "0", "-1", "4294967295"}) {
    write(".mihomo.pid", text);
    EXPECT_FALSE(core_running()) << text;
  }
}

// Only a "tun:" key at the start of a line counts. Indented, commented, prefixed ("tunnels") and
// spaced ("tun :") forms do not. The key's value is ignored, and CRLF line endings are accepted.
TEST_F(RuntimeFiles, TunEnabledByTheTopLevelKeyOnly) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"tun:\n  enable: true\n", true},
      {"tun:", true},
      {"mixed-port: 7890\ntun:\n  enable: false\n", true},  // the key counts, not its content
      {"mixed-port: 7890\r\ntun: {}\n", true},
      {"mixed-port: 7890\n  tun:\n", false},
      {"# tun:\n", false},
      {"mixed-port: 7890\n#tun:\n", false},
      {"tunnels: []\n", false},
      {"a: 1\ntun :\n", false},
      {"tun:\xff\n", false},  // not UTF-8: cannot be read as text
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [content, expected] : cases) {
    // The file is removed before every case, so the nullopt case really runs with no config.yaml.
    std::filesystem::remove(config_dir() + "/config.yaml");
    if (content) write("config.yaml", *content);
    EXPECT_EQ(tun_enabled(), expected) << content.value_or("(no file)");
  }
}

TEST_F(RuntimeFiles, CommandsRunInTheRuntimeFolder) {
  // pwd -P and canonical both resolve symlinks, so the two paths match even if config_dir() goes
  // through one. cat must finish at once, so stdin may not be left waiting for input. PATH is
  // replaced by the fixed list shown.
  CommandOutput result = run_command("/bin/sh", {"-c", "pwd -P; cat; echo \"$PATH\""}, 5);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, std::filesystem::canonical(config_dir()).string() + "\n" +
                               "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin\n");
}

TEST_F(RuntimeFiles, CommandTimesOutInWholeSeconds) {
  appqt::user_defaults()->setValue("QorvaneLanguage", "en");
  auto started = std::chrono::steady_clock::now();
  // The limit is 1 second against a 30-second sleep. The result comes back in under 3 seconds with
  // status -2, and the English message replaces any partial output such as "partial".
  CommandOutput result = run_command("/bin/sh", {"-c", "echo partial; sleep 30"}, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(result.status, -2);
  EXPECT_EQ(result.output, "Command timed out");
}

// The controller's fixed address: these run in a private network namespace.
class ControllerFixedPorts : public RuntimeFiles {};

// A 204 with no body gives "", not nullopt. A 401, an unregistered path and a body that is not
// UTF-8 each give nullopt.
TEST_F(ControllerFixedPorts, RequestsWithAndWithoutSecret) {
  QORVANE_FIXED_PORTS_TEST();
  TestServer controller;
  controller.on("/version", ScriptedAnswer::json(R"({"version":"v1"})"));
  controller.on("/empty", ScriptedAnswer::text("", 204));
  controller.on("/denied", ScriptedAnswer::json(R"({"message":"Unauthorized"})", 401));
  controller.on("/text", ScriptedAnswer::text("not json"));
  controller.on("/bytes", ScriptedAnswer::text("a\xff"));
  controller.start_on(testing::kControllerPort);

  EXPECT_EQ(controller_request("/version", 2), R"({"version":"v1"})");
  EXPECT_EQ(controller_request("/empty", 2), "");
  EXPECT_EQ(controller_request("/denied", 2), std::nullopt);
  EXPECT_EQ(controller_request("/missing", 2), std::nullopt);
  EXPECT_EQ(controller_request("/bytes", 2), std::nullopt);
  auto seen = controller.requests();
  ASSERT_FALSE(seen.empty());
  // No .api-secret exists yet, so the first request carries no Authorization header.
  EXPECT_FALSE(seen[0].has_header("Authorization"));

  // Once the secret is "abc\n", the trimmed value is sent as "Bearer abc". controller_get_json
  // also gives nullopt for a text body and for a 401.
  write(".api-secret", "abc\n");
  auto json = controller_get_json("/version", 2);
  ASSERT_TRUE(json.has_value());
  ASSERT_NE(json->get_string("version"), nullptr);
  EXPECT_EQ(*json->get_string("version"), "v1");
  EXPECT_EQ(controller.requests().back().header("Authorization"), "Bearer abc");
  EXPECT_EQ(controller_get_json("/text", 2), std::nullopt);
  EXPECT_EQ(controller_get_json("/denied", 2), std::nullopt);
}

TEST_F(ControllerFixedPorts, LimitsAndDroppedConnections) {
  QORVANE_FIXED_PORTS_TEST();
  TestServer controller;
  ScriptedAnswer slow = ScriptedAnswer::json("{}");
  // With a 1-second limit, headers held back for 3 seconds must fail within 2.5 seconds. A
  // connection closed after 5 of 1000 body bytes must fail instead of returning a short body.
  slow.delay_before_headers = 3s;
  controller.on("/slow", slow);
  ScriptedAnswer dropped = ScriptedAnswer::json(std::string(1000, ' '));
  dropped.close_after_bytes = 5;
  controller.on("/dropped", dropped);
  controller.start_on(testing::kControllerPort);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(controller_request("/slow", 1), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(controller_request("/dropped", 2), std::nullopt);
}

TEST_F(ControllerFixedPorts, UnreadablePidFileAsksTheController) {
  QORVANE_FIXED_PORTS_TEST();
  // A folder where the pid file should be: it exists but cannot be read.
  std::filesystem::create_directory(config_dir() + "/.mihomo.pid");
  EXPECT_FALSE(core_running());  // nothing listens
  TestServer controller;
  controller.on("/version", ScriptedAnswer::json(R"({"version":"v1"})"));
  controller.start_on(testing::kControllerPort);
  // When the pid file exists but cannot be read, core_running falls back to asking the controller.
  // It is false while nothing listens and true once /version answers.
  EXPECT_TRUE(core_running());
  std::filesystem::remove(config_dir() + "/.mihomo.pid");
  // No pid file: not running, without asking the answering controller.
  size_t asked = controller.request_count();
  EXPECT_FALSE(core_running());
  EXPECT_EQ(controller.request_count(), asked);
}

// The explicit proxy URL wins over HTTP_PROXY, which points at port 1 where nothing listens. The
// proxy sees the absolute URL as the request target. Without a proxy argument the agent goes
// direct, ignoring the same environment.
TEST(HttpAgent, ExplicitProxyAndDirect) {
  TestServer proxy;
  proxy.otherwise([](const testing::RecordedRequest& request) {
    return ScriptedAnswer::text("via proxy " + request.target);
  });
  proxy.start();
  testing::EnvOverride env(
      {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"http_proxy", "http://127.0.0.1:1"}});
  auto through =
      http_agent(2, proxy.url("")).send({"GET", "http://example.invalid/ip", {}, std::nullopt});
  ASSERT_TRUE(through.ok()) << through.error().message;
  EXPECT_EQ(through->body, "via proxy http://example.invalid/ip");

  TestServer target;
  target.on("/ip", ScriptedAnswer::text("1.2.3.4", 500));
  target.start();
  auto direct = http_agent(2).send({"GET", target.url("/ip"), {}, std::nullopt});
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_EQ(direct->status, 500);  // an error status is an answer
  EXPECT_EQ(direct->body, "1.2.3.4");
}

// True once a socket of the abstract name is bound (the running instance's
// reopen channel): the application has reached its main loop.
bool abstract_socket_bound(const std::string& name) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  // /proc/net/unix lists abstract sockets with a leading "@" at the end of the line. The size
  // check keeps the start position from wrapping below zero. For name "x" on a 10-character line,
  // compare starts at 8 and needs "@x".
  while (std::getline(table, line))
    if (line.size() > name.size() &&
        line.compare(line.size() - name.size() - 1, std::string::npos, "@" + name) == 0)
      return true;
  return false;
}

// The application over a prepared runtime folder with a subscription URL
// (so no dialog waits), the desktop's web proxy on in a keyfile settings
// store and a core running: a second launch hands it a reopen, and SIGTERM
// ends it through its quit step, which turns the proxy off and leaves the
// core alone.
TEST(AppBundle, TerminatedOffscreenItTurnsTheProxyOffAndLeavesTheCore) {
  EXPECT_NE(std::string(QORVANE_APP_EXECUTABLE).find("Qorvane.app/Contents/MacOS/Qorvane"),
            std::string::npos);
  testing::RunOptions options;
  options.env = {
      {"QT_QPA_PLATFORM", "offscreen"}, {"GSETTINGS_BACKEND", "keyfile"}, {"QORVANE_LANG", "en"}};
  // --prepare-runtime fills the runtime folder. proxyctl.sh on then sets the keyfile's proxy mode
  // to manual, which is checked before launch so the final check for mode='none' means something.
  auto prepared = testing::run_program(QORVANE_APP_EXECUTABLE, {"--prepare-runtime"}, options);
  ASSERT_TRUE(prepared.ok()) << prepared.describe();
  testing::write_file(config_dir() + "/.sub-url", "http://127.0.0.1:9/sub\n");
  auto on = testing::run_program("/bin/bash", {config_dir() + "/proxyctl.sh", "on"}, options);
  ASSERT_TRUE(on.ok()) << on.describe();
  std::string keyfile = std::string(std::getenv("XDG_CONFIG_HOME")) + "/glib-2.0/settings/keyfile";
  ASSERT_NE(testing::read_file(keyfile).value_or("").find("mode='manual'"), std::string::npos);
  // A long sleep stands in as the core, and its pid goes into .mihomo.pid so the application finds
  // a running core.
  testing::BackgroundProcess core("sleep", {"60"});
  testing::write_file(config_dir() + "/.mihomo.pid", std::to_string(core.pid()) + "\n");

  testing::BackgroundProcess app(QORVANE_APP_EXECUTABLE, {}, options);
  // The channel name comes from the settings file name, so test and application must share the
  // same settings store.
  std::string channel =
      desktop::reopenChannelName(appqt::user_defaults()->fileName().toStdString());
  // Poll every 20 ms for up to 30 seconds, stopping early if the application exits.
  auto limit = std::chrono::steady_clock::now() + 30s;
  while (!abstract_socket_bound(channel) && app.running() &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(app.running()) << app.result().describe();
  ASSERT_TRUE(abstract_socket_bound(channel));

  // A second launch hands a reopen to this one and ends; an exit-after-work
  // mode never does.
  auto second = testing::run_program(QORVANE_APP_EXECUTABLE, {"--node-speed"}, options);
  EXPECT_TRUE(second.ok()) << second.describe();
  EXPECT_EQ(second.out, "");
  auto menu = testing::run_program(QORVANE_APP_EXECUTABLE, {"--menu-structure"}, options);
  EXPECT_TRUE(menu.ok()) << menu.describe();
  // The first menu item must start the output, because rfind from position 0 only matches a
  // prefix.
  EXPECT_EQ(menu.out.rfind("[{\"title\":\"Qorvane：检测中…\"}", 0), 0u) << menu.out;
  EXPECT_TRUE(app.running());

  ASSERT_TRUE(app.signal(SIGTERM));
  ASSERT_TRUE(app.wait_exit(40s)) << app.output();
  EXPECT_EQ(app.result().exit_code, 0) << app.result().describe();
  std::string stored = testing::read_file(keyfile).value_or("");
  EXPECT_NE(stored.find("mode='none'"), std::string::npos) << stored;
  EXPECT_TRUE(core.running());
}

// A stop signal or the menu's Quit ends the application at once while its
// routing window holds an unsaved edit: no window question holds it up, and
// the edit is dropped. The desktop's web proxy is off, so the clean-up runs
// no script.
TEST(AppBundle, StopSignalsAndQuitEndItWithAnEditedRoutingWindow) {
  // The fixture bundle runs the stop program as its main program, so the unsaved edit is made
  // inside the real application.
  testing::FixtureBundleOptions bundleOptions;
  bundleOptions.main_program = QORVANE_EDITED_STOP_PROGRAM;
  bundleOptions.sources = {{"config.template.yaml", std::string(QORVANE_SOURCE_DIR) +
                                                        "/resources/runtime/config.template.yaml"}};
  testing::FixtureBundle bundle(bundleOptions);
  struct Case {
    const char* name;
    int signal;  // 0: Quit in the menu
  };
  // Case signal 0 means the stop program itself chooses Quit, driven by QORVANE_STOP_BY=menu. Each
  // case gets a fresh temporary HOME, MIHOMO_HOME and XDG_CONFIG_HOME, so settings and config do
  // not carry over.
  for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"SIGHUP", SIGHUP},
                        Case{"Quit", 0}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir root("qorvane-edited-stop");
    std::string home = root.mkdir("home/.config/mihomo");
    testing::write_file(home + "/.sub-url", "http://127.0.0.1:9/sub\n");
    testing::RunOptions options;
    options.env = {{"QT_QPA_PLATFORM", "offscreen"},
                   {"GSETTINGS_BACKEND", "keyfile"},
                   {"MIHOMO_HOME", home},
                   {"HOME", root.file("home")},
                   {"XDG_CONFIG_HOME", root.mkdir("config")},
                   {"QORVANE_STOP_BY", c.signal == 0 ? "menu" : "signal"}};
    testing::BackgroundProcess app(bundle.program("Qorvane"), {"--routing-settings"}, options);
    auto limit = std::chrono::steady_clock::now() + 60s;
    // "edited" appears only after the ads box has been clicked, so a signal is never sent before
    // the edit exists.
    while (app.output().find("edited") == std::string::npos && app.running() &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(app.output().find("edited"), std::string::npos) << app.output();
    if (c.signal != 0) {
      ASSERT_TRUE(app.signal(c.signal));
    }
    // Five seconds is far less than a dialog left waiting would take.
    EXPECT_TRUE(app.wait_exit(5s)) << "still running with the edit: " << app.output();
    EXPECT_EQ(app.result().exit_code, 0) << app.result().describe();
    // The edit never reached the configuration.
    std::string config = testing::read_file(home + "/config.yaml").value_or("");
    // The template is read with "?" as the fallback, so a missing template cannot match an empty
    // or missing config.
    EXPECT_EQ(config, testing::read_file(bundle.runtime() + "/config.template.yaml").value_or("?"));
  }
}

}  // namespace
}  // namespace qorvane::app
