// The service scripts of the runtime folder against the stand-in core:
// mihomoctl.sh start, stop, use and its subscription words; verify_node.sh;
// proxyctl.sh on a keyfile settings store; tun.sh's files (as root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "helper/runtime_home.h"
#include "runtime/writer_lock.h"
#include "support/fake_core.h"
#include "support/http_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane {
namespace {

namespace qt = qorvane::testing;
using namespace std::chrono_literals;
using namespace std::string_literals;

const qt::EnvChanges kEnglish{{"QORVANE_LANG", "en"}};

class ScriptsTest : public ::testing::Test {
 protected:
  qt::ProgramResult ctl(const std::vector<std::string>& words, qt::EnvChanges extra = {}) {
    extra.insert(extra.begin(), kEnglish.begin(), kEnglish.end());
    return rt.script("mihomoctl.sh", words, extra);
  }
  std::string file(const std::string& name) {
    return qt::read_file(rt.path(name)).value_or("<absent>");
  }
  qt::RuntimeHome rt;
};

TEST_F(ScriptsTest, StartUseStop) {
  qt::ProgramResult started = ctl({"start"});
  ASSERT_TRUE(started.ok()) << started.describe();
  auto pid = rt.core_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(started.out, "✓ The core started (PID " + std::to_string(*pid) + ")\n");
  EXPECT_EQ(file(".run-config.yaml"), run_config_text(rt.config_text(), rt.secret));
  EXPECT_EQ(qt::file_mode(rt.path(".run-config.yaml")), 0600u);
  // The core writes to the log, never into the script's output.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/fd/1", ec).string(),
            rt.path("mihomo.log"));
  EXPECT_EQ(rt.group_choice(), "a");

  qt::ProgramResult again = ctl({"start"});
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.out, "✓ The core is already running (PID " + std::to_string(*pid) + ")\n");
  EXPECT_EQ(rt.core_pid(), pid);

  qt::ProgramResult use = ctl({"use", "PROXY", "c"});
  EXPECT_TRUE(use.ok()) << use.describe();
  EXPECT_EQ(rt.group_choice(), "c");
  use = ctl({"use", "手动选择", "b"});
  EXPECT_TRUE(use.ok()) << use.describe();
  EXPECT_EQ(rt.group_choice("%E6%89%8B%E5%8A%A8%E9%80%89%E6%8B%A9"), "b");
  qt::ProgramResult missing = ctl({"use", "PROXY", "no \"such\" node"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "✗ Could not select no \"such\" node in PROXY (HTTP 400)\n");
  EXPECT_EQ(rt.group_choice(), "c");

  qt::ProgramResult stopped = ctl({"stop"});
  EXPECT_TRUE(stopped.ok()) << stopped.describe();
  EXPECT_EQ(stopped.out, "✓ The core stopped\n");
  EXPECT_TRUE(qt::wait_gone(*pid, 2s));
  EXPECT_FALSE(std::filesystem::exists(rt.path(".mihomo.pid")));
  qt::ProgramResult idle = ctl({"stop"});
  EXPECT_TRUE(idle.ok());
  EXPECT_EQ(idle.out, "✓ The core is not running\n");
  qt::ProgramResult usage = ctl({"use", "PROXY"});
  EXPECT_EQ(usage.exit_code, 2);
}

TEST_F(ScriptsTest, APidOfAnotherProgramIsNotTheCore) {
  // After a reboot the pid file may name some unrelated process: this one.
  const std::string self = std::to_string(::getpid());
  qt::write_file(rt.path(".mihomo.pid"), self);
  qt::ProgramResult stopped = ctl({"stop"});
  EXPECT_TRUE(stopped.ok()) << stopped.describe();
  EXPECT_FALSE(std::filesystem::exists(rt.path(".mihomo.pid")));
  qt::write_file(rt.path(".mihomo.pid"), self);
  qt::ProgramResult started = ctl({"start"});
  ASSERT_TRUE(started.ok()) << started.describe();
  EXPECT_NE(rt.core_pid(), std::optional<pid_t>(::getpid()));
  EXPECT_EQ(rt.group_choice(), "a");
}

TEST_F(ScriptsTest, StartFailureShowsTheLog) {
  std::string config = rt.config_text();
  qt::write_file(rt.path("config.yaml"),
                 config.replace(config.find("MATCH,PROXY"), 11, "MATCH,Nowhere"));
  qt::ProgramResult started = ctl({"start"});
  EXPECT_EQ(started.exit_code, 1) << started.describe();
  EXPECT_NE(started.out.find(
                "✗ The core exited after starting. Check the config or port conflicts. Log:\n"),
            std::string::npos)
      << started.out;
  EXPECT_NE(started.out.find("level=fatal"), std::string::npos) << started.out;
  EXPECT_FALSE(std::filesystem::exists(rt.path(".mihomo.pid")));

  std::filesystem::remove(rt.path("config.yaml"));
  started = ctl({"start"}, {{"QORVANE_LANG", "zh"}});
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.out, "✗ 缺少配置文件：" + rt.path("config.yaml") + "\n");
}

TEST_F(ScriptsTest, StopEscalatesToSigkill) {
  rt.start_core({{"MIHOMO_STANDIN_IGNORE_SIGTERM", "1"}});
  auto pid = rt.core_pid();
  auto start = std::chrono::steady_clock::now();
  qt::ProgramResult stopped = ctl({"stop"}, {{"QORVANE_CORE_STOP_GRACE", "1"}});
  EXPECT_TRUE(stopped.ok()) << stopped.describe();
  EXPECT_TRUE(qt::wait_gone(*pid, 2s));
  EXPECT_LT(qt::seconds_since(start), 5.0);
}

TEST_F(ScriptsTest, StopRefusesACoreOfAnotherUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the core as one user and stop as another";
  rt.start_core();
  // The folders on the way must let the other user in.
  for (std::filesystem::path p = rt.home;
       p != p.root_path() && p.string().find("qorvane-home") != std::string::npos;
       p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  qt::RunOptions options;
  options.env = kEnglish;
  qt::ProgramResult stopped = qt::run_program("/usr/bin/setpriv",
                                              {"--reuid=65534", "--regid=65534", "--clear-groups",
                                               "/bin/bash", rt.path("mihomoctl.sh"), "stop"},
                                              options);
  EXPECT_EQ(stopped.exit_code, 1) << stopped.describe();
  EXPECT_NE(stopped.out.find("runs as another user"), std::string::npos) << stopped.describe();
  EXPECT_TRUE(core_is_running(rt.home));
}

TEST_F(ScriptsTest, SubscriptionAndRuleDataWordsGoToTheHelper) {
  const std::string log = rt.path("helper-calls");
  std::filesystem::remove(rt.path("qorvane-helper"));
  qt::FakeCoreOptions fake;
  fake.args_log = log;
  fake.stdout_text = "helper output\n";
  qt::write_fake_core(rt.home, fake, "qorvane-helper");
  EXPECT_EQ(ctl({"refresh"}).out, "helper output\n");
  EXPECT_TRUE(ctl({"sub", "https://example.com/s?a=1&b=2"}).ok());
  EXPECT_TRUE(ctl({"test", "http://x/y z"}).ok());
  // A URL the helper would read as an option never reaches it.
  qt::ProgramResult dashed = ctl({"sub", "--home"});
  EXPECT_EQ(dashed.exit_code, 1);
  EXPECT_EQ(dashed.out, "✗ Enter a valid http:// or https:// subscription URL.\n");
  EXPECT_EQ(ctl({"sub"}).exit_code, 2);
  EXPECT_TRUE(rt.script("refresh-geodata.sh", {}).ok());
  EXPECT_TRUE(rt.script("refresh-geodata.sh", {"geoip.dat", "country.mmdb"}).ok());
  auto calls = qt::read_fake_core_calls(log);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], (std::vector<std::string>{"geodata", "--home", rt.home}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"geodata", "--home", rt.home, "--files",
                                                "geoip.dat", "country.mmdb"}));
  EXPECT_EQ(calls[0], (std::vector<std::string>{"subscription", "update", "--home", rt.home}));
  EXPECT_EQ(calls[1],
            (std::vector<std::string>{"subscription", "update", "https://example.com/s?a=1&b=2",
                                      "--home", rt.home}));
  EXPECT_EQ(calls[2],
            (std::vector<std::string>{"subscription", "test", "http://x/y z", "--home", rt.home}));
}

TEST_F(ScriptsTest, VerifyNodeReadsTheSecretBesideItself) {
  qt::TestServer lookup;
  lookup.on("/line/", qt::ScriptedAnswer::text("203.0.113.7\nJapan\n"));
  lookup.start();
  rt.start_core();
  qt::EnvChanges env = kEnglish;
  env.emplace_back("QORVANE_EXIT_IP_URL", lookup.url("/line/?fields=query,country"));
  // The secret stays off the command line: an empty word means .api-secret.
  qt::ProgramResult verified = rt.script(
      "verify_node.sh", {std::to_string(rt.mixed_port), rt.controller(), "", "手动选择"}, env);
  EXPECT_TRUE(verified.ok()) << verified.describe();
  EXPECT_EQ(verified.out, "Node: a (手动选择)\nExit IP: 203.0.113.7 / Japan\n");
  ASSERT_EQ(lookup.requests_for("/line/").size(), 1u);
  EXPECT_EQ(lookup.requests_for("/line/")[0].target, "/line/?fields=query,country");

  // A group the configuration lacks falls back to PROXY; a dead proxy port fails.
  qt::ClosedPort closed;
  verified = rt.script("verify_node.sh",
                       {std::to_string(closed.port()), rt.controller(), "", "Nope"}, env);
  EXPECT_EQ(verified.exit_code, 1);
  EXPECT_EQ(verified.out.substr(0, verified.out.find('\n') + 1), "Node: a (PROXY)\n");
  EXPECT_NE(verified.out.find("✗ Could not get the exit IP through proxy port " +
                              std::to_string(closed.port())),
            std::string::npos);
}

// The run copy mihomoctl.sh writes, byte for byte: the secret on top-level
// "secret:" lines only, every other byte as config.yaml has it.
TEST(RunCopy, SecretOnItsLineOnlyAndEveryOtherByteKept) {
  struct Case {
    const char* what;
    std::string config;
    std::string secret_file;  // "<absent>": no .api-secret
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"CR LF, last line without a line feed", "a: 1\r\nsecret: \"__API_SECRET__\"", "s3cret\n",
       "a: 1\r\nsecret: \"s3cret\""},
      {"trailing line feeds", "secret: __API_SECRET__\n\n\n", "s3cret", "secret: s3cret\n\n\n"},
      {"nested and node placeholders stay",
       "  secret: __API_SECRET__\nproxies:\n  - {password: __API_SECRET__}\n"
       "secret :\t__API_SECRET__ __API_SECRET__\n",
       "s3cret",
       "  secret: __API_SECRET__\nproxies:\n  - {password: __API_SECRET__}\n"
       "secret :\ts3cret s3cret\n"},
      {"a NUL byte elsewhere", "x: \0y\nsecret: __API_SECRET__\n"s, "s3cret",
       "x: \0y\nsecret: s3cret\n"s},
      {"characters the filter treats specially", "secret: __API_SECRET__\n",
       " \ta&b|c\\d/e%s\\n \n", "secret: a&b|c\\d/e%s\\n\n"},
      {"no secret file", "secret: \"__API_SECRET__\"\n", "<absent>", "secret: \"\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qt::TempDir dir("run-copy");
    const std::string script = dir.write(
        "mihomoctl.sh", qt::read_file(qt::bundle_file("Resources/runtime/mihomoctl.sh")).value());
    dir.write("config.yaml", c.config, 0600);
    if (c.secret_file != "<absent>") dir.write(".api-secret", c.secret_file, 0600);
    qt::ProgramResult written = qt::run_program(
        "/bin/bash", {"-c", "source \"$1\" && write_run_config", "run-copy", script});
    ASSERT_TRUE(written.ok()) << written.describe();
    EXPECT_EQ(dir.read(".run-config.yaml"), c.expected);
    EXPECT_EQ(qt::file_mode(dir.file(".run-config.yaml")), 0600u);
  }
}

// Every program the service script starts, and the helper and core it starts
// by path, record their arguments and environment: the secret is in none of
// them, through start, a subscription refresh (the helper stops and starts
// the service itself) and stop.
TEST_F(ScriptsTest, TheSecretIsOnNoCommandLineAndInNoEnvironment) {
  const std::string log = rt.path("process-log");
  const std::string bin = rt.path("recording-bin");
  std::filesystem::create_directory(bin);
  auto write_recorder = [&](const std::string& path, const std::string& real) {
    qt::write_file(path,
                   "#!/bin/bash\n"
                   "mapfile -d '' argv </proc/$$/cmdline\n"
                   "mapfile -d '' envv </proc/$$/environ\n"
                   "printf '%s\\n' '== " +
                       real + "' \"${argv[@]}\" \"${envv[@]}\" >>'" + log +
                       "'\n"
                       "exec '" +
                       real + "' \"$@\"\n",
                   0755);
  };
  // Only these are on PATH: a tool the script starts beyond them is not found.
  for (const char* tool :
       {"dirname", "stat", "mktemp", "sed", "mv", "rm", "curl", "sleep", "grep", "tail", "id"}) {
    std::string real;
    for (const char* folder : {"/usr/bin/", "/bin/"})
      if (real.empty() && ::access((folder + std::string(tool)).c_str(), X_OK) == 0)
        real = folder + std::string(tool);
    ASSERT_FALSE(real.empty()) << tool;
    write_recorder(bin + "/" + tool, real);
  }
  for (const char* program : {"qorvane-helper", "mihomo"}) {
    const std::string real = std::filesystem::read_symlink(rt.path(program)).string();
    std::filesystem::remove(rt.path(program));
    write_recorder(rt.path(program), real);
  }
  qt::TestServer server;
  server.on("/sub", qt::ScriptedAnswer::text(qt::kSubscription));
  server.start();
  qt::write_file(rt.path(".sub-url"), server.url("/sub"), 0600);

  const qt::EnvChanges path{{"PATH", bin}};
  for (const char* word : {"start", "refresh", "stop"}) {
    qt::ProgramResult r = ctl({word}, path);
    ASSERT_TRUE(r.ok()) << word << "\n" << r.describe();
    EXPECT_EQ(r.err.find("command not found"), std::string::npos) << word << "\n" << r.err;
  }
  EXPECT_NE(file(".run-config.yaml").find("secret: \"" + rt.secret + "\""), std::string::npos);
  const std::string recorded = qt::read_file(log).value_or("");
  for (const char* started : {"/sed\n", "/mihomo\n", "\nspawn-core\n", "\nsubscription\n"})
    EXPECT_NE(recorded.find(started), std::string::npos) << started << " not recorded";
  EXPECT_EQ(recorded.find(rt.secret), std::string::npos) << recorded;
}

class ProxyctlTest : public ::testing::Test {
 protected:
  qt::ProgramResult run(const std::string& word) {
    qt::RunOptions options;
    options.env = {{"GSETTINGS_BACKEND", "keyfile"},
                   {"XDG_CONFIG_HOME", config.path()},
                   {"QORVANE_LANG", "en"}};
    return qt::run_program("/bin/bash", {qt::bundle_file("Resources/runtime/proxyctl.sh"), word},
                           options);
  }
  std::string keyfile() { return config.read("glib-2.0/settings/keyfile").value_or(""); }
  qt::TempDir config{"proxyctl"};
};

TEST_F(ProxyctlTest, GnomeSettingsOnOffAndAStoreThatCannotBeWritten) {
  qt::ProgramResult on = run("on");
  ASSERT_TRUE(on.ok()) << on.describe();
  EXPECT_EQ(on.out, "✓ GNOME system proxy on\n");
  const std::string stored = keyfile();
  for (const char* line : {"[system/proxy/http]\nhost='127.0.0.1'\nport=7890\n",
                           "[system/proxy/https]\nhost='127.0.0.1'\nport=7890\n",
                           "[system/proxy/socks]\nhost='127.0.0.1'\nport=7890\n", "mode='manual'"})
    EXPECT_NE(stored.find(line), std::string::npos) << line << "\n" << stored;
  qt::ProgramResult off = run("off");
  ASSERT_TRUE(off.ok()) << off.describe();
  EXPECT_NE(keyfile().find("mode='none'"), std::string::npos) << keyfile();

  // A file where the settings folder must be: nothing can be stored.
  std::filesystem::remove_all(config.file("glib-2.0/settings"));
  config.write("glib-2.0/settings", "");
  for (const char* word : {"on", "off"}) {
    qt::ProgramResult refused = run(word);
    EXPECT_EQ(refused.exit_code, 1) << word << "\n" << refused.describe();
    EXPECT_EQ(refused.out, "✗ The GNOME proxy settings could not be stored\n") << word;
  }
  EXPECT_EQ(run("sideways").exit_code, 2);
}

TEST_F(ScriptsTest, TunFilesGoBackToTheFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "tun.sh runs as administrator";
  ASSERT_EQ(::chown(rt.home.c_str(), 65534, 65534), 0);
  const std::string original = file("config.yaml");
  qt::ProgramResult on = rt.script("tun.sh", {"on"}, kEnglish);
  ASSERT_TRUE(on.ok()) << on.describe();
  EXPECT_EQ(file(".config.yaml.notun"), original);
  EXPECT_EQ(file("config.yaml").substr(0, original.size()), original);
  EXPECT_NE(file("config.yaml").find("\ntun:\n  enable: true\n"), std::string::npos);
  EXPECT_TRUE(core_is_running(rt.home));
  for (const char* name :
       {"config.yaml", ".config.yaml.notun", ".run-config.yaml", ".mihomo.pid", "mihomo.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat(rt.path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
  }
  // Switching on again keeps the kept copy.
  ASSERT_TRUE(rt.script("tun.sh", {"on"}, kEnglish).ok());
  EXPECT_EQ(file(".config.yaml.notun"), original);

  ASSERT_TRUE(rt.script("tun.sh", {"stop"}, kEnglish).ok());
  EXPECT_FALSE(core_is_running(rt.home));
  qt::ProgramResult off = rt.script("tun.sh", {"off"}, kEnglish);
  ASSERT_TRUE(off.ok()) << off.describe();
  EXPECT_EQ(off.out, "✓ TUN mode is off\n");
  EXPECT_EQ(file("config.yaml"), original);
  EXPECT_EQ(file(".config.yaml.notun"), "<absent>");
  EXPECT_FALSE(core_is_running(rt.home));
}

// tun.sh's rewrites of config.yaml and .config.yaml.notun wait for the
// writer lock as the helper's changes do; past the wait nothing is rewritten.
TEST_F(ScriptsTest, TunWaitsForAnotherChangeOfTheFolder) {
  qt::write_file(rt.path(".config.yaml.notun"), "kept\n", 0600);
  auto held = runtime::WriterLock::take(rt.home, runtime::kTryOnce);
  ASSERT_TRUE(held.ok());
  const auto before = rt.files();
  for (const char* word : {"on", "off"}) {
    qt::EnvChanges env = kEnglish;
    env.push_back({"QORVANE_WRITER_WAIT", "0.5"});
    const auto start = std::chrono::steady_clock::now();
    qt::ProgramResult r = rt.script("tun.sh", {word}, env);
    EXPECT_GE(qt::seconds_since(start), 0.5) << word;
    EXPECT_EQ(r.exit_code, 1) << word << "\n" << r.describe();
    EXPECT_EQ(r.out, "✗ Another configuration change is in progress. Please try again later.\n")
        << word;
    EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "") << word;
  }
}

}  // namespace
}  // namespace qorvane
