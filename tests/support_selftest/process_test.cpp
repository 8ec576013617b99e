/*
 * Self-tests for the process, port, temporary folder, environment and fake core helpers.
 * run_program runs a command to completion and returns a ProgramResult with captured output, exit
 * code or signal, and timeout and start flags. BackgroundProcess keeps a command running so a test
 * can signal it, wait for it or stop it. Ports, TempDir, EnvOverride and IsolatedEnv are checked
 * for uniqueness, cleanup and restoring what they changed. The fake cores are scripts written into
 * a temporary folder that exit, print, record their arguments, sleep, ignore SIGTERM, or listen
 * and answer a few controller requests.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "support/fake_core.h"
#include "support/temp_dir.h"

namespace qorvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so the elapsed time is not affected by changes to the wall clock.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Returns nullopt for an unset variable, which keeps it apart from one that is set to an empty
// value.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(RunProgram, CapturesOutputStatusInputAndEnvironment) {
  ProgramResult r = run_program("/bin/bash", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.ok());

  RunOptions options;
  // 200000 bytes is more than a pipe's buffer holds. The test can only pass if input is fed while
  // output is being read, without both sides stalling on full pipes.
  options.stdin_text = std::string(200000, 'x');  // more than a pipe holds
  ProgramResult cat = run_program("cat", {}, options);
  EXPECT_TRUE(cat.ok()) << cat.describe();
  EXPECT_EQ(cat.out.size(), 200000u);

  // QORVANE_TEST_GONE is set in this process, but the nullopt entry must unset it for the child,
  // so ${QORVANE_TEST_GONE-unset} expands to "unset". The working_dir "/" makes pwd print "/".
  EnvOverride outer({{"QORVANE_TEST_GONE", "here"}});
  RunOptions env_options;
  env_options.env = {{"QORVANE_TEST_SET", "value with space"}, {"QORVANE_TEST_GONE", std::nullopt}};
  env_options.working_dir = "/";
  ProgramResult env = run_program(
      "/bin/bash", {"-c", "echo \"[$QORVANE_TEST_SET][${QORVANE_TEST_GONE-unset}] $(pwd)\""}, env_options);
  EXPECT_EQ(env.out, "[value with space][unset] /\n");
}

TEST(RunProgram, ReportsTimeoutsSignalsAndMissingPrograms) {
  RunOptions quick;
  quick.timeout = 200ms;
  auto start = Clock::now();
  // A 10 s sleep against a 200 ms timeout; the 2000 ms bound allows for the time taken to kill and
  // reap it.
  ProgramResult slow = run_program("/bin/sleep", {"10"}, quick);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.ok());
  EXPECT_LT(ms_since(start), 2000);

  // A process ended by a signal reports that signal, and exit_code is -1.
  ProgramResult killed = run_program("/bin/bash", {"-c", "kill -KILL $$"});
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.exit_code, -1);

  // One name is an absolute path and one must be searched for on PATH. Both must report started as
  // false, with the system error text in err.
  for (const char* program : {"/nonexistent/program", "qorvane-no-such-program"}) {
    ProgramResult missing = run_program(program, {});
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
  }

  // A detached grandchild holding standard output does not hold the caller for long.
  start = Clock::now();
  // The background sleep inherits standard output and keeps it open for 5 s. The 3000 ms bound
  // shows the call returns well before that sleep ends.
  ProgramResult detached = run_program("/bin/bash", {"-c", "sleep 5 & echo parent"});
  EXPECT_EQ(detached.out, "parent\n");
  EXPECT_EQ(detached.exit_code, 0);
  EXPECT_LT(ms_since(start), 3000);
}

TEST(RunProgram, ChildrenGetTheirOptionsAndNoOtherDescriptor) {
  // The descriptor is opened without O_CLOEXEC, so it would survive exec unless the helpers close
  // extra descriptors. The probe checks /proc/$$/fd, which belongs to the child shell.
  int held = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GT(held, 2);
  const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(held) + " ] && echo leaked || echo closed; ";
  EXPECT_EQ(run_program("/bin/sh", {"-c", probe}).out, "closed\n");

  RunOptions options;
  options.env = {{"QORVANE_TEST_SET", "set"}};
  options.working_dir = "/";
  // BackgroundProcess::output() holds stderr after stdout in the order they were written, giving
  // "closed\nset /\nerr\n".
  BackgroundProcess background("sh", {"-c", probe + "echo \"$QORVANE_TEST_SET $(pwd)\"; echo err >&2"}, options);
  EXPECT_TRUE(background.wait_exit(5s));
  EXPECT_EQ(background.output(), "closed\nset /\nerr\n");
  EXPECT_EQ(background.result().exit_code, 0);
  ::close(held);
}

// Set up before any of them listens, the ports of several cores must differ.
TEST(Ports, FreePortsAreNeverHandedOutTwice) {
  // Nothing binds these ports between calls, so the helper must itself avoid repeating a port
  // across all 500 calls.
  std::set<uint16_t> given;
  for (int i = 0; i < 500; ++i) {
    uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(given.insert(port).second) << port << " again after " << i;
  }
}

TEST(Ports, FreePortCanBeBoundAndWaitedFor) {
  uint16_t port = free_loopback_port();
  ASSERT_NE(port, 0);
  // Nothing listens yet: the port is free, no connection is accepted, and a 100 ms wait fails.
  EXPECT_TRUE(port_is_free(port));
  EXPECT_FALSE(port_accepts(port));
  EXPECT_FALSE(wait_for_port(port, 100ms));

  TempDir dir;
  ListeningCoreOptions params;
  params.ports = {port};
  // The core waits 300 ms before listening, so wait_for_port has to keep trying rather than
  // succeed at once.
  params.listen_delay_ms = 300;
  BackgroundProcess core(write_listening_core(dir.path(), params), {"-d", dir.path(), "-f", "x"});
  EXPECT_TRUE(wait_for_port(port, 5s)) << core.output();
  EXPECT_FALSE(port_is_free(port));
}

TEST(TempDirAndFiles, WriteReadAndRemoveRecursively) {
  std::string kept_path;
  {
    TempDir dir;
    kept_path = dir.path();
    EXPECT_TRUE(path_exists(kept_path));
    // Missing parent folders a/b are created, and the full path is returned.
    std::string file = dir.write("a/b/c.txt", "content", 0600);
    EXPECT_EQ(read_file(file), "content");
    EXPECT_EQ(dir.read("a/b/c.txt"), "content");
    EXPECT_FALSE(dir.read("missing").has_value());
    dir.mkdir("empty/nested");
    EXPECT_TRUE(dir.exists("empty/nested"));
  }
  // Destroying the TempDir removes the whole tree, including the nested files and folders.
  EXPECT_FALSE(path_exists(kept_path));
}

TEST(TempDirAndFiles, FollowsTmpdirAndFallsBackWhenItIsNotAFolder) {
  TempDir base;
  {
    EnvOverride env({{"TMPDIR", base.path()}});
    TempDir inner;
    // rfind(prefix, 0) == 0 is a starts-with test, here checking that the folder was made inside
    // TMPDIR.
    EXPECT_EQ(inner.path().rfind(base.path() + "/", 0), 0u) << inner.path();
  }
  std::string not_a_folder = base.write("file", "x");
  // TMPDIR names a regular file here, so TempDir must fall back to /tmp.
  EnvOverride env({{"TMPDIR", not_a_folder}});
  TempDir fallback;
  EXPECT_EQ(fallback.path().rfind("/tmp/", 0), 0u) << fallback.path();
}

TEST(EnvOverrideTest, RestoresValuesAndAbsence) {
  ::setenv("QORVANE_TEST_A", "old", 1);
  ::unsetenv("QORVANE_TEST_B");
  {
    // A is unset and B is set, then both are set again through set(). On destruction the values
    // from before construction come back: "old" for A, and absence for B.
    EnvOverride env({{"QORVANE_TEST_A", std::nullopt}, {"QORVANE_TEST_B", "new"}});
    env.set("QORVANE_TEST_A", "twice");
    env.set("QORVANE_TEST_B", "again");
    EXPECT_EQ(env_value("QORVANE_TEST_A"), "twice");
    EXPECT_EQ(env_value("QORVANE_TEST_B"), "again");
  }
  EXPECT_EQ(env_value("QORVANE_TEST_A"), "old");
  EXPECT_FALSE(env_value("QORVANE_TEST_B").has_value());
  ::unsetenv("QORVANE_TEST_A");
}

TEST(EnvOverrideTest, IsolatedEnvPointsAwayFromTheRealHome) {
  auto home = env_value("HOME");
  ::setenv("MIHOMO_API", "127.0.0.1:1", 1);
  {
    // IsolatedEnv points HOME, MIHOMO_HOME and TMPDIR at its own folders and unsets MIHOMO_API.
    // Variables set later through env() are undone with the rest.
    IsolatedEnv isolated;
    EXPECT_EQ(env_value("HOME"), isolated.home());
    EXPECT_EQ(env_value("MIHOMO_HOME"), isolated.runtime());
    EXPECT_EQ(env_value("TMPDIR"), isolated.tmp());
    EXPECT_FALSE(env_value("MIHOMO_API").has_value());
    EXPECT_TRUE(path_exists(isolated.runtime()));
    isolated.env().set("QORVANE_LANG", "en");
  }
  EXPECT_EQ(env_value("HOME"), home);
  EXPECT_EQ(env_value("MIHOMO_API"), "127.0.0.1:1");
  EXPECT_FALSE(env_value("QORVANE_LANG").has_value());
  ::unsetenv("MIHOMO_API");
}

TEST(FakeCore, ScriptsExitPrintAndRecordArguments) {
  TempDir dir;
  EXPECT_EQ(run_program(write_exiting_core(dir.path(), 0), {"-t"}).exit_code, 0);
  EXPECT_EQ(run_program(write_exiting_core(dir.path(), 1), {"-t"}).exit_code, 1);

  // Quotes, $HOME and the newlines must come out byte for byte, with no shell expansion, and the
  // script exits with code 4.
  ProgramResult printed = run_program(write_printing_core(dir.path(), "it's \"quoted\" $HOME\nline 2\n", 4), {});
  EXPECT_EQ(printed.out, "it's \"quoted\" $HOME\nline 2\n");
  EXPECT_EQ(printed.exit_code, 4);

  FakeCoreOptions params;
  params.args_log = dir.file("calls.log");
  params.stderr_text = "warn";
  std::string core = write_fake_core(dir.path(), params, "recording");
  // "/a b" and "/a b/config.yaml" must each be logged as a single argument. The log holds one
  // entry per run, in order.
  run_program(core, {"-t", "-d", "/a b", "-f", "/a b/config.yaml"});
  ProgramResult second = run_program(core, {"-v"});
  EXPECT_EQ(second.err, "warn");
  auto calls = read_fake_core_calls(params.args_log);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-t", "-d", "/a b", "-f", "/a b/config.yaml"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-v"}));
}

TEST(FakeCore, SleepingCoreEndsOnSigtermAndIgnoringCoreNeedsSigkill) {
  TempDir dir;
  BackgroundProcess sleeper(write_sleeping_core(dir.path(), 30), {});
  ASSERT_TRUE(sleeper.running());
  auto start = Clock::now();
  // The sleeper ends on SIGTERM well inside the 2 s allowed, so stop() does not wait out its
  // timeout here.
  ProgramResult stopped = sleeper.stop(2s);
  EXPECT_EQ(stopped.signal, SIGTERM);
  EXPECT_LT(ms_since(start), 1500);

  FakeCoreOptions late_failure;
  late_failure.sleep_seconds = 0.2;
  late_failure.exit_code = 3;
  EXPECT_EQ(run_program(write_fake_core(dir.path(), late_failure, "late"), {}).exit_code, 3);

  BackgroundProcess stubborn(write_sigterm_ignoring_core(dir.path(), "stubborn"), {});
  std::this_thread::sleep_for(200ms);  // let bash install its trap
  ASSERT_TRUE(stubborn.signal(SIGTERM));
  // The trap keeps it alive for 500 ms after SIGTERM. stop() then gives up after 200 ms, and the
  // process ends by SIGKILL.
  EXPECT_FALSE(stubborn.wait_exit(500ms));
  ProgramResult killed = stubborn.stop(200ms);
  EXPECT_EQ(killed.signal, SIGKILL);
}

TEST(FakeCore, ListeningCoreAnswersTheControllerAndStopsOnSigterm) {
  TempDir dir;
  uint16_t controller = free_loopback_port();
  uint16_t mixed = free_loopback_port();
  std::string config = dir.write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                                    "\nexternal-controller: 127.0.0.1:" + std::to_string(controller) +
                                                    "\nsecret: \"\"\n");
  ListeningCoreOptions params;
  params.ports_from_config = true;
  std::string core = write_listening_core(dir.path(), params);

  ProgramResult version = run_program(core, {"-v"});
  EXPECT_EQ(version.exit_code, 0);
  // The -v output must start with this version line; rfind at 0 is a prefix check.
  EXPECT_EQ(version.out.rfind("Mihomo Meta v1.18.0-fake", 0), 0u) << version.out;
  ProgramResult check = run_program(core, {"-t", "-d", dir.path(), "-f", config});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_NE(check.out.find("test is successful"), std::string::npos);

  BackgroundProcess running(core, {"-d", dir.path(), "-f", config});
  ASSERT_TRUE(wait_for_port(controller, 5s)) << running.output();
  EXPECT_TRUE(wait_for_port(mixed, 5s));
  httplib::Client client("127.0.0.1", controller);
  auto v = client.Get("/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  EXPECT_EQ(v->body, "{\"version\":\"v1.18.0-fake\"}");
  // The fake controller answers GET /version with 200, PUT /configs with 204 and any other path
  // with 404.
  auto reload = client.Put("/configs?force=true", "{\"path\":\"/x\"}", "application/json");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 204);
  auto other = client.Get("/proxies");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // On SIGTERM the core exits 0 and logs both the exit and each request it served.
  ProgramResult stopped = running.stop(2s);
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_NE(stopped.out.find("fake core: exiting on SIGTERM"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("fake core: request GET /version HTTP/1.1"), std::string::npos) << stopped.out;

  // The same port again while it is taken: the core fails like a real one.
  BackgroundProcess holder(core, {"-d", dir.path(), "-f", config});
  ASSERT_TRUE(wait_for_port(controller, 5s));
  // A second core with the same config must fail to bind and exit 1, while the first still holds
  // the controller port.
  ProgramResult clash = run_program(core, {"-d", dir.path(), "-f", config});
  EXPECT_EQ(clash.exit_code, 1);
  EXPECT_NE(clash.err.find("listen failed"), std::string::npos) << clash.describe();
}

TEST(FakeCore, ListeningCoreCanIgnoreSigterm) {
  TempDir dir;
  ListeningCoreOptions params;
  params.ports = {free_loopback_port()};
  params.ignore_sigterm = true;
  BackgroundProcess core(write_listening_core(dir.path(), params), {"-d", dir.path(), "-f", "none"});
  ASSERT_TRUE(wait_for_port(params.ports[0], 5s)) << core.output();
  core.signal(SIGTERM);
  // With ignore_sigterm, the core still runs 300 ms after SIGTERM. stop() then has to use SIGKILL.
  EXPECT_FALSE(core.wait_exit(300ms));
  EXPECT_EQ(core.stop(100ms).signal, SIGKILL);
}

}  // namespace
}  // namespace qorvane::testing
