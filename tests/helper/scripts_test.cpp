// The service scripts of the runtime folder against the stand-in core:
// mihomoctl.sh start, stop, use and its subscription words; verify_node.sh;
// proxyctl.sh on a keyfile settings store; tun.sh's files (as root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/text.h"
#include "helper/runtime_home.h"
#include "runtime/writer_lock.h"
#include "support/crash_point.h"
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

// The run copy replaces what has its name and follows no link: one to a
// folder would take the copy, secret and all, out of the runtime folder
// (as administrator, anywhere).
TEST(RunCopy, ReplacesWhatHasItsNameAndFollowsNoLink) {
  struct Case {
    const char* what;
    std::string stands;  // "folder link", "file link" or "folder"
    bool written;
  };
  const std::vector<Case> cases = {{"a link to a folder", "folder link", true},
                                   {"a link to a file", "file link", true},
                                   {"a folder", "folder", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qt::TempDir dir("run-copy");
    qt::TempDir outside("run-copy-outside");
    const std::string script = dir.write(
        "mihomoctl.sh", qt::read_file(qt::bundle_file("Resources/runtime/mihomoctl.sh")).value());
    dir.write("config.yaml", "secret: __API_SECRET__\n", 0600);
    dir.write(".api-secret", "s3cret", 0600);
    const std::string outside_file = outside.write("kept.yaml", "kept\n", 0600);
    if (c.stands == "folder link")
      std::filesystem::create_symlink(outside.path(), dir.file(".run-config.yaml"));
    else if (c.stands == "file link")
      std::filesystem::create_symlink(outside_file, dir.file(".run-config.yaml"));
    else
      dir.mkdir(".run-config.yaml/inside");
    qt::ProgramResult written = qt::run_program(
        "/bin/bash", {"-c", "source \"$1\" && write_run_config", "run-copy", script});
    EXPECT_EQ(written.ok(), c.written) << written.describe();
    if (c.written) {
      EXPECT_TRUE(std::filesystem::is_regular_file(
          std::filesystem::symlink_status(dir.file(".run-config.yaml"))));
      EXPECT_EQ(dir.read(".run-config.yaml"), "secret: s3cret\n");
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(dir.file(".run-config.yaml/inside")));
    }
    // Nothing reached the outside folder, and nothing was left behind.
    std::vector<std::string> outside_names;
    for (const auto& entry : std::filesystem::directory_iterator(outside.path()))
      outside_names.push_back(entry.path().filename().string());
    EXPECT_EQ(outside_names, std::vector<std::string>{"kept.yaml"});
    EXPECT_EQ(qt::read_file(outside_file), std::optional<std::string>("kept\n"));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == ".run-config.yaml" || !name.starts_with(".run-config.")) << name;
    }
  }
}

// The scripts wait for the writer lock exactly as long as the helper does.
TEST(WriterWait, TheScriptsReadTheSettingAsTheHelperDoes) {
  // Each text with the wait both make of it, in milliseconds; none: unset.
  const std::vector<std::pair<std::optional<std::string>, long long>> cases = {
      {std::nullopt, 30000},
      {"", 30000},
      {"0", 0},
      {"-0", 0},
      {"0.5", 500},
      {"  2", 2000},
      {".25", 250},
      {"7.", 7000},
      {"+1e1", 10000},
      {"0x1p3", 8000},
      {"0.0015", 1},
      {"0.003", 3},
      {"3600", 3600000},
      {"3599.9999", 3599999},
      {"1e-5000", 0},
      {"3600.001", 30000},
      {"-0.001", 30000},
      {"2 ", 30000},
      {"1,5", 30000},
      {"abc", 30000},
      {"inf", 30000},
      {"nan", 30000},
      {"1e5000", 30000},
      {"99999999999999999999", 30000}};
  const std::string script = qt::bundle_file("Resources/runtime/mihomoctl.sh");
  for (const auto& [text, milliseconds] : cases) {
    SCOPED_TRACE(text ? "\"" + *text + "\"" : "unset");
    qt::EnvOverride env;
    if (text)
      env.set("QORVANE_WRITER_WAIT", *text);
    else
      env.unset("QORVANE_WRITER_WAIT");
    EXPECT_EQ(runtime::writer_wait().count(), milliseconds);
    qt::ProgramResult read =
        qt::run_program("/bin/bash", {"-c", "source \"$1\" && writer_wait", "wait", script});
    ASSERT_TRUE(read.ok()) << read.describe();
    // Whole seconds, or seconds with three decimals, as flock -w takes them.
    std::string digits = read.out;
    const size_t point = digits.find('.');
    if (point == std::string::npos)
      digits += "000";
    else if (point + 4 == digits.size())
      digits.erase(point, 1);
    ASSERT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
        << read.out;
    EXPECT_EQ(std::stoll(digits), milliseconds) << read.out;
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
  for (const char* tool : {"dirname", "stat", "mktemp", "sed", "mv", "rm", "curl", "sleep", "grep",
                           "tail", "id", "flock", "setpriv"}) {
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

// The scripts' rewrites (tun.sh's of config.yaml and .config.yaml.notun,
// mihomoctl.sh start's of the run copy) wait for the writer lock as the
// helper's changes do; past the wait, or when the lock cannot be taken at
// all, nothing is rewritten. A descriptor named in QORVANE_WRITER_LOCK_FD is
// no lock unless it is the holder's own.
TEST_F(ScriptsTest, RewritesWaitForTheLockAndFailWithoutIt) {
  qt::write_file(rt.path(".config.yaml.notun"), "kept\n", 0600);
  auto held = runtime::WriterLock::take(rt.home, runtime::kTryOnce);
  ASSERT_TRUE(held.ok());
  const std::string busy =
      "✗ Another configuration change is in progress. Please try again later.\n";
  const std::string stubs = rt.path("stub-bin");
  std::filesystem::create_directory(stubs);
  qt::write_file(stubs + "/flock", "#!/bin/sh\necho 'flock: cannot set up timer' >&2\nexit 71\n",
                 0755);
  const std::string path = stubs + ":" + environment_value("PATH").value_or("/usr/bin:/bin");
  // Shell words run first: descriptor 7 on another file or the folder itself,
  // named as a handed-down lock; too few descriptors to open the folder.
  const std::string other_file = "exec 7<\"${0%/*}/config.yaml\"; export QORVANE_WRITER_LOCK_FD=7;";
  const std::string folder = "exec 7<\"${0%/*}\"; export QORVANE_WRITER_LOCK_FD=7;";
  const std::string few_descriptors = "ulimit -n 9;";
  const std::string lock_failed =
      "✗ Could not lock the runtime folder (flock exit 71): " + rt.home + "\n";
  const std::string open_failed = "✗ Could not open the runtime folder: " + rt.home + "\n";
  const qt::EnvChanges failing_flock{{"PATH", path}};
  const qt::EnvChanges no_descriptor{{"QORVANE_WRITER_LOCK_FD", "57"}};
  struct Row {
    const char* what;
    std::string command;  // the script and its word
    std::string before;
    qt::EnvChanges env;
    std::string out;  // all but the busy message come at once
  };
  const std::vector<Row> rows = {
      {"tun.sh on", "tun.sh on", "", {}, busy},
      {"tun.sh off", "tun.sh off", "", {}, busy},
      {"tun.sh start", "tun.sh start", "", {}, busy},
      {"mihomoctl.sh start", "mihomoctl.sh start", "", {}, busy},
      {"a number naming no descriptor", "mihomoctl.sh start", "", no_descriptor, busy},
      {"a descriptor of another file", "mihomoctl.sh start", other_file, {}, busy},
      {"another descriptor of the folder", "mihomoctl.sh start", folder, {}, busy},
      {"flock failing (a system error)", "tun.sh on", "", failing_flock, lock_failed},
      {"no descriptor left to open the folder", "tun.sh off", few_descriptors, {}, open_failed},
  };
  const auto before = rt.files();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    qt::RunOptions options;
    options.env = kEnglish;
    options.env.push_back({"QORVANE_WRITER_WAIT", "0.5"});
    options.env.insert(options.env.end(), row.env.begin(), row.env.end());
    options.timeout = std::chrono::seconds(40);
    const auto start = std::chrono::steady_clock::now();
    const size_t space = row.command.find(' ');
    qt::ProgramResult r =
        qt::run_program("/bin/bash",
                        {"-c", row.before + " exec /bin/bash \"$0\" \"$1\"",
                         rt.path(row.command.substr(0, space)), row.command.substr(space + 1)},
                        options);
    if (row.out == busy) {
      EXPECT_GE(qt::seconds_since(start), 0.5);
    }
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(qt::RuntimeHome::differences(before, rt.files()), "");
  }
}

// Whether a descriptor of the process is open on path (the runtime folder itself, a file).
bool holds(pid_t pid, const std::string& path) {
  struct stat folder {};
  EXPECT_EQ(::stat(path.c_str(), &folder), 0);
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == folder.st_dev &&
        st.st_ino == folder.st_ino)
      return true;
  }
  EXPECT_FALSE(ec) << ec.message();
  return false;
}

// However the core starts (the menu's start, the TUN start, a change that
// holds the lock), it keeps no descriptor of the runtime folder: the lock is
// free once the start is over. A change that runs the start under its lock
// hands the lock down, is not held up by itself (a wait for its own lock
// would outlast the script's time limit), and keeps the lock. A number named
// as a handed-down lock that is open on another file is closed before the
// core starts; standard output, named so, stays open.
TEST_F(ScriptsTest, TheCoreKeepsNoLockAndAChangeDoesNotWaitForItself) {
  qt::TestServer server;
  server.on("/sub", qt::ScriptedAnswer::text(qt::kSubscription));
  server.start();
  rt.env().set("QORVANE_WRITER_WAIT", "60");
  rt.env().set("QORVANE_LANG", "en");
  auto failure = [](const qt::ProgramResult& r) { return r.ok() ? std::string() : r.describe(); };
  struct Row {
    const char* what;
    std::function<std::string()> start;  // why it failed, empty when it did not
  };
  // mihomoctl.sh start after shell words that set up its descriptors.
  auto start_after = [&](const std::string& words) {
    qt::ProgramResult r = qt::run_program(
        "/bin/bash", {"-c", words + " exec /bin/bash \"$0\" start", rt.path("mihomoctl.sh")});
    if (r.out.find("✓ The core started") == std::string::npos) return r.describe();
    return failure(r);
  };
  const std::vector<Row> rows = {
      {"mihomoctl.sh start", [&] { return failure(ctl({"start"})); }},
      {"a handed-down number open on another file",
       [&] {
         return start_after("exec 7<\"${0%/*}/config.yaml\"; export QORVANE_WRITER_LOCK_FD=7;");
       }},
      {"standard output named as a handed-down lock",
       [&] { return start_after("export QORVANE_WRITER_LOCK_FD=1;"); }},
      {"tun.sh start", [&] { return failure(rt.script("tun.sh", {"start"})); }},
      {"the service script of a change",
       [&]() -> std::string {
         auto lock = runtime::WriterLock::take(rt.home, runtime::kTryOnce);
         if (!lock) return "the test could not take the lock";
         Outcome started = run_service_script(rt.home, "start", {}, &*lock);
         if (!started) return started.error();
         auto other = runtime::WriterLock::take(rt.home, runtime::kTryOnce);
         if (other || other.error() != EWOULDBLOCK) return "the change lost its lock";
         return "";
       }},
      {"subscription update of a running core",
       [&]() -> std::string {
         rt.start_core();
         const auto before = rt.core_pid();
         qt::ProgramResult r = rt.helper({"subscription", "update", server.url("/sub")});
         if (!r.ok()) return r.describe();
         return rt.core_pid() != before ? "" : "the core did not restart";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.start(), "");
    const auto pid = rt.core_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(core_is_running(rt.home));
    EXPECT_FALSE(holds(*pid, rt.home));
    EXPECT_FALSE(holds(*pid, rt.path("config.yaml")));
    EXPECT_TRUE(runtime::WriterLock::take(rt.home, runtime::kTryOnce).ok());
    EXPECT_EQ(file(".run-config.yaml"), run_config_text(rt.config_text(), rt.secret));
    rt.kill_core();
  }
}

// The change folder of the one record in home's journal, or empty.
std::string recorded_change(const std::string& home) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home + "/.qorvane-journal", ec))
    if (qt::path_exists(entry.path().string() + "/record")) return entry.path().string();
  return "";
}

// A change killed half way (chain enable at its third rename, its record
// covering config.yaml) goes back before a script rewrites config.yaml or
// what it makes, so no later recovery undoes what the script reported as
// done. While a record stays after that recovery (here its change folder is
// still locked, as a live change's is), the script refuses and writes
// nothing. A record the recovery does not trust is set aside, and the script
// goes on past it.
TEST(ScriptsAfterAKilledChange, TheChangeGoesBackFirst) {
  struct Row {
    const char* what;
    bool tun_first;  // TUN mode on before the change
    std::string script, word;
  };
  const std::vector<Row> rows = {
      {"tun.sh on", false, "tun.sh", "on"},
      {"tun.sh off", true, "tun.sh", "off"},
      {"tun.sh start", true, "tun.sh", "start"},
      {"mihomoctl.sh start", false, "mihomoctl.sh", "start"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    qt::RuntimeHome home;
    auto file = [&](const std::string& name) {
      return qt::read_file(home.path(name)).value_or("<absent>");
    };
    if (row.tun_first) {
      ASSERT_TRUE(home.script("tun.sh", {"on"}, kEnglish).ok());
      ASSERT_TRUE(home.script("tun.sh", {"stop"}, kEnglish).ok());
    }
    const std::string config = file("config.yaml");
    qt::RunOptions options;
    options.env = kEnglish;
    options.timeout = std::chrono::seconds(60);
    qt::CrashRun killed = qt::run_killed_at_rename(
        qt::helper_program(),
        {"chain", "enable", "--entry", "a", "--exit", "c", "--home", home.home}, 3, options);
    ASSERT_TRUE(killed.killed) << killed.result.describe();
    const std::string change = recorded_change(home.home);
    ASSERT_NE(change, "");
    ASSERT_NE(qt::read_file(change + "/record").value_or("").find("\"config.yaml\""),
              std::string::npos);

    {
      const std::string unfinished = format_text(
          "✗ A configuration change that was cut short could not yet be put back ({}). "
          "Please try again later.\n",
          {change});
      const int lock = ::open(change.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
      // The killed change's temporaries go with the recovery the script runs.
      ASSERT_TRUE(home.helper({"chain", "status"}).ok());
      const auto before = qt::folder_state(home.home, qt::RuntimeHome::is_fixture_entry);
      qt::ProgramResult refused = home.script(row.script, {row.word}, kEnglish);
      EXPECT_EQ(refused.exit_code, 1) << refused.describe();
      EXPECT_EQ(refused.out, unfinished);
      EXPECT_EQ(qt::state_differences(
                    before, qt::folder_state(home.home, qt::RuntimeHome::is_fixture_entry)),
                "");
      ::close(lock);
    }

    // Beside it now, one naming a file no change writes: the script's
    // recovery sets it aside.
    const std::string untrusted = home.path(".qorvane-journal/change-y");
    qt::write_file(untrusted + "/.api-secret", "from the backup", 0600);
    qt::write_file(untrusted + "/record",
                   R"({"change":"y","files":[{"path":".api-secret","backup":".api-secret",)"
                   R"("mode":null,"digest":"x"}]})");
    const qt::FolderState untrusted_state = qt::folder_state(untrusted);

    qt::ProgramResult done = home.script(row.script, {row.word}, kEnglish);
    ASSERT_TRUE(done.ok()) << done.describe();
    qt::ProgramResult later = home.helper({"node-manager", "status"});
    EXPECT_TRUE(later.ok()) << later.describe();
    EXPECT_FALSE(qt::path_exists(change));
    EXPECT_FALSE(qt::path_exists(untrusted));
    EXPECT_EQ(
        qt::state_differences(untrusted_state,
                              qt::folder_state(home.path(".qorvane-journal/set-aside-change-y"))),
        "");
    EXPECT_NE(file(".api-secret"), "from the backup");
    EXPECT_EQ(file("config.yaml").find("ZOMRA_CHAIN"), std::string::npos);
    if (row.word == "on") {
      EXPECT_EQ(file(".config.yaml.notun"), config);
      EXPECT_EQ(file("config.yaml").substr(0, config.size()), config);
      EXPECT_NE(file("config.yaml").find("\ntun:\n  enable: true\n"), std::string::npos);
    } else if (row.word == "off") {
      EXPECT_EQ(file("config.yaml"), home.config_text());
      EXPECT_EQ(file(".config.yaml.notun"), "<absent>");
    } else {
      EXPECT_EQ(file("config.yaml"), config);
      EXPECT_EQ(file(".run-config.yaml"), run_config_text(config, home.secret));
    }
  }
}

// Run as administrator, tun.sh reads and replaces config.yaml and
// .config.yaml.notun only as regular files: a link there would hand the
// folder's owner a copy of a file only the administrator may read. Nothing
// is written, nothing blocks, and the private text reaches no file.
TEST(TunAsAdministrator, ReadsAndReplacesOnlyRegularFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "tun.sh runs as administrator";
  qt::TempDir outside("outside");
  const std::string private_text = "root-only: s3cr3t\n";
  const std::string private_file = outside.write("private.yaml", private_text, 0600);
  struct Row {
    const char* what;
    std::string name;  // what stands in for a regular file
    std::string kind;  // "link", "fifo" or "folder"
    std::string word;
  };
  const std::vector<Row> rows = {
      {"config.yaml links out, on", "config.yaml", "link", "on"},
      {"config.yaml links out, off", "config.yaml", "link", "off"},
      {"config.yaml links out, start", "config.yaml", "link", "start"},
      {"the kept copy links out, on", ".config.yaml.notun", "link", "on"},
      {"the kept copy links out, off", ".config.yaml.notun", "link", "off"},
      {"config.yaml is a FIFO", "config.yaml", "fifo", "on"},
      {"the kept copy is a folder", ".config.yaml.notun", "folder", "off"},
      // The secret goes into the run copy and to the controller.
      {"the secret links out, on", ".api-secret", "link", "on"},
      {"the secret links out, start", ".api-secret", "link", "start"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    qt::RuntimeHome home;
    const std::string path = home.path(row.name);
    std::filesystem::remove(path);
    if (row.kind == "link")
      std::filesystem::create_symlink(private_file, path);
    else if (row.kind == "fifo")
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else
      std::filesystem::create_directory(path);
    const auto before = qt::folder_state(home.home, qt::RuntimeHome::is_fixture_entry);
    qt::ProgramResult r = home.script("tun.sh", {row.word}, kEnglish);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "✗ Run as administrator, only regular files are read or replaced; refused: " +
                         path + "\n");
    const auto after = qt::folder_state(home.home, qt::RuntimeHome::is_fixture_entry);
    EXPECT_EQ(qt::state_differences(before, after), "");
    for (const auto& [name, entry] : after)
      EXPECT_EQ(entry.find("s3cr3t"), std::string::npos) << name;
    EXPECT_FALSE(core_is_running(home.home));
  }
}

}  // namespace
}  // namespace qorvane
