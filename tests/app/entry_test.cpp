// The exit-after-work modes of Qorvane, run as a newcomer would: the built
// program copied into a small bundle, with its own runtime and settings
// folders.
#include "app/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSettings>
#include <filesystem>
#include <map>
#include <sstream>

#include "app/bridge.h"
#include "appqt/user_defaults.h"
#include "support/fixture_bundle.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::app {
namespace {

using testing::FixtureBundle;
using testing::FixtureBundleOptions;
using testing::ProgramResult;
using testing::TempDir;

// Every test gets a fresh temporary root holding its own runtime folder (home) and settings folder
// (config), and runs the bundled program with those two folders, so a run starts as if on a new
// account.
class Newcomer : public ::testing::Test {
 protected:
  // A bundle holding the built application.
  static FixtureBundleOptions withApp(FixtureBundleOptions options = {}) {
    // Options come by value so that callers can pass designated initialisers such as {.missing =
    // {...}} and still get the built application set as the bundle's main program.
    options.main_program = QORVANE_APP_EXECUTABLE;
    return options;
  }

  // MIHOMO_HOME and XDG_CONFIG_HOME point the program at this test's folders; the entries without
  // a value are the variables the comment below leaves out of the environment.
  ProgramResult run(const FixtureBundle& bundle, const std::vector<std::string>& arguments,
                    const std::string& workingFolder = {}) {
    testing::RunOptions options;
    // No display and no platform chosen: as on a server or in a fresh shell.
    options.env = {{"MIHOMO_HOME", home},          {"XDG_CONFIG_HOME", config},
                   {"QORVANE_LANG", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt},
                   {"DISPLAY", std::nullopt},      {"WAYLAND_DISPLAY", std::nullopt}};
    // An empty folder is the default; the tests that pass relative paths such as first.png give
    // the out folder here, so those files land there.
    options.working_dir = workingFolder;
    return testing::run_program(bundle.program("Qorvane"), arguments, options);
  }

  // Writes the settings file the program reads under XDG_CONFIG_HOME, replacing any earlier one;
  // from then on the runs in the same test print English, e.g. "Runtime components ready".
  void useEnglish() {
    testing::write_file(config + "/Qorvane/Qorvane.conf", "[General]\nQorvaneLanguage=en\n");
  }
  std::string file(std::string_view name) const { return home + "/" + std::string(name); }
  std::string read(std::string_view name) const {
    return testing::read_file(file(name)).value_or("<none>");
  }
  // Comparing two of these maps shows whether any file in home was added, removed or written again
  // as a new file between two runs.
  std::map<std::string, ino_t> inodes() const { return testing::folder_inodes(home); }

  // Width and height of a PNG file's header; none when it is no PNG.
  static std::optional<std::pair<uint32_t, uint32_t>> pngSize(const std::string& path) {
    std::string bytes = testing::read_file(path).value_or("");
    // Fewer than 24 bytes cannot hold the 8-byte PNG signature and the first chunk's width and
    // height, so such a file, or one without the signature, counts as no PNG.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
    auto number = [&](size_t at) {
      uint32_t n = 0;
      // Big-endian, as PNG stores its numbers: the bytes 00 00 02 6C give 620 and 00 00 02 8A give
      // 650.
      for (size_t i = at; i < at + 4; ++i) n = n << 8 | static_cast<unsigned char>(bytes[i]);
      return n;
    };
    // After the 8-byte signature come the first chunk's 4-byte length and 4-byte type, so the IHDR
    // width starts at offset 16 and the height at 20.
    return std::make_pair(number(16), number(20));
  }

  // The fields are built in order, so root exists before home and config ask it for paths.
  TempDir root{"qorvane-newcomer"};
  // Only a path: the tests expect home to stay absent until a mode prepares the runtime.
  std::string home = root.file("home/.config/mihomo");
  // Created at once and empty; the tests check it stays empty after runs that must write no
  // settings.
  std::string config = root.mkdir("config");
};

// Three runs: with no settings the first prints Chinese and installs everything; the second, in
// English, must change no file; the third follows a deleted and two edited files.
TEST_F(Newcomer, PrepareRuntimeFillsAFreshFolderOnceAndThenRestsUntilSomethingIsMissing) {
  FixtureBundle bundle(withApp());
  ProgramResult first = run(bundle, {"--prepare-runtime"});
  ASSERT_EQ(first.exit_code, 0) << first.describe();
  EXPECT_EQ(first.out, "运行组件已就绪\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(read("qorvane-helper"), bundle.bytes("qorvane-helper"));
  EXPECT_EQ(read("mihomo"), bundle.bytes("mihomo"));
  for (const std::string& name : testing::runtime_component_names()) {
    EXPECT_EQ(read(name), bundle.bytes(name)) << name;
    // Scripts ending in .sh must be executable (0755), every other component readable only (0644).
    EXPECT_EQ(testing::file_mode(file(name)), name.ends_with(".sh") ? 0755 : 0644) << name;
  }
  EXPECT_EQ(testing::file_mode(file("mihomo")), 0755);
  EXPECT_EQ(testing::file_mode(file("providers")), 0700);
  // The user's config.yaml starts as the bundle's config.template.yaml and is private to the user.
  EXPECT_EQ(read("config.yaml"), bundle.bytes("config.template.yaml"));
  EXPECT_EQ(testing::file_mode(file("config.yaml")), 0600);
  std::string secret = read(".api-secret");
  EXPECT_EQ(secret.size(), 65u);
  // Together these mean 64 lowercase hex digits followed by one character that is no hex digit.
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(testing::file_mode(file(".api-secret")), 0600);
  EXPECT_EQ(read(".qorvane-runtime-version"), "7");

  auto before = inodes();
  useEnglish();
  ProgramResult second = run(bundle, {"--prepare-runtime"});
  ASSERT_EQ(second.exit_code, 0) << second.describe();
  EXPECT_EQ(second.out, "Runtime components ready\n");
  // Equal maps: the second run wrote, added and removed nothing.
  EXPECT_EQ(inodes(), before);

  std::filesystem::remove(file("geosite.dat"));
  testing::write_file(file("geoip.dat"), "upgraded\n");
  testing::write_file(file("config.yaml"), "mine\n", 0600);
  // Only the deleted geosite.dat comes back; the edited geoip.dat, config.yaml and secret stay as
  // the user left them, while mihomoctl.sh gets a new inode.
  ProgramResult third = run(bundle, {"--prepare-runtime"});
  ASSERT_EQ(third.exit_code, 0) << third.describe();
  EXPECT_EQ(read("geosite.dat"), bundle.bytes("geosite.dat"));
  EXPECT_EQ(read("geoip.dat"), "upgraded\n");
  EXPECT_EQ(read("config.yaml"), "mine\n");
  EXPECT_EQ(read(".api-secret"), secret);
  EXPECT_NE(inodes()["mihomoctl.sh"], before["mihomoctl.sh"]);  // copied again
}

// Five flag sets, each run with the render option and a PNG path inserted among them, must each
// give a 620 by 650 image and print nothing.
TEST_F(Newcomer, RendersTheUpgradeCenterWithoutADisplay) {
  FixtureBundle bundle(withApp());
  std::string out = root.mkdir("out");
  const std::vector<std::vector<std::string>> flags = {
      {},
      {"--preview-progress"},
      {"--preview-application"},
      {"--preview-application", "-psn"},
      {"--preview-progress", "--preview-application"}};
  for (size_t i = 0; i < flags.size(); ++i) {
    std::string path = out + "/preview-" + std::to_string(i) + ".png";
    // The insertion point is half the flag count: {} and one flag get the pair first, while two
    // flags get it between them, e.g. --preview-progress, --render-upgrade-center, path,
    // --preview-application.
    std::vector<std::string> arguments = flags[i];
    // The option and its path anywhere among the flags.
    arguments.insert(arguments.begin() + static_cast<long>(arguments.size() / 2),
                     {"--render-upgrade-center", path});
    ProgramResult result = run(bundle, arguments);
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(pngSize(path), std::make_pair(620u, 650u)) << path;
  }
  // The preview keeps its settings in memory and makes no runtime folder.
  EXPECT_TRUE(testing::folder_snapshot(config).empty());
  // None of the renders may create the runtime folder.
  EXPECT_FALSE(std::filesystem::exists(home));

  // The word after the option is the path, whatever it looks like.
  ProgramResult verbatim = run(bundle, {"--render-upgrade-center", "--preview-progress"}, out);
  // The relative path resolves against the working folder out, giving a file named
  // --preview-progress there.
  EXPECT_EQ(verbatim.exit_code, 0) << verbatim.describe();
  EXPECT_EQ(pngSize(out + "/--preview-progress"), std::make_pair(620u, 650u));
  // The first occurrence counts.
  ProgramResult twice =
      run(bundle, {"--render-upgrade-center", "first.png", "--render-upgrade-center", "second.png"},
          out);
  EXPECT_EQ(twice.exit_code, 0) << twice.describe();
  EXPECT_TRUE(pngSize(out + "/first.png"));
  // The second option and its path are ignored, so second.png is never written.
  EXPECT_FALSE(std::filesystem::exists(out + "/second.png"));
}

// Failures in render mode report only through the exit status: 2 for a missing path, 1 for a path
// that cannot be written.
TEST_F(Newcomer, RenderModeFailuresPrintNothing) {
  FixtureBundle bundle(withApp());
  // Last argument: 2 before any other mode, and nothing made.
  for (std::vector<std::string> arguments : {std::vector<std::string>{"--render-upgrade-center"},
                                             {"--prepare-runtime", "--render-upgrade-center"},
                                             {"--login-status", "--render-upgrade-center"}}) {
    ProgramResult result = run(bundle, arguments);
    // Even after another mode's option, a trailing render option with no path decides the status
    // before that mode runs.
    EXPECT_EQ(result.exit_code, 2) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_TRUE(testing::folder_snapshot(config).empty());

  // A path under a missing folder and a path that is a folder both fail to write; the
  // --prepare-runtime that follows never runs, so home stays absent.
  for (std::string path : {root.file("missing/preview.png"), root.mkdir("a-folder.png")}) {
    ProgramResult result = run(bundle, {"--render-upgrade-center", path, "--prepare-runtime"});
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST_F(Newcomer, PrepareRuntimeRemovesTheFilesOfEarlierVersions) {
  FixtureBundle bundle(withApp());
  testing::write_file(file("node_speed.py"), "old\n");
  testing::write_file(file("geodata_update.py"), "old\n");
  testing::write_file(file("python3"),
                      "#!/bin/sh\nPYTHONDONTWRITEBYTECODE=1 exec python3.11 \"$@\"\n");
  ProgramResult result = run(bundle, {"--prepare-runtime"});
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  // Files of earlier versions in the runtime folder are removed by a successful preparation.
  for (const char* name : {"node_speed.py", "geodata_update.py", "python3"})
    EXPECT_FALSE(testing::path_exists(file(name))) << name;
}

TEST_F(Newcomer, BundleMissingAComponentFailsAfterInstallingOnlyTheHelper) {
  // The helper is installed, then the missing proxyctl.sh stops the run with a localised message.
  FixtureBundle bundle(withApp({.missing = {"proxyctl.sh"}}));
  testing::write_file(file("subscription.py"), "old\n");
  ProgramResult result = run(bundle, {"--prepare-runtime"});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "安装包缺少运行组件，请重新下载 Qorvane。\n");
  // Afterwards the folder holds only the helper: the old subscription.py is gone and no other
  // component was copied.
  EXPECT_EQ(testing::folder_snapshot(home),
            (std::map<std::string, std::string>{
                {"qorvane-helper", "file:" + bundle.bytes("qorvane-helper")}}));

  useEnglish();
  FixtureBundle noCore(withApp({.missing = {"mihomo"}}));
  // A missing mihomo gives the same message, here in English.
  result = run(noCore, {"--prepare-runtime"});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.err,
            "The package is missing runtime components. Please download Qorvane again.\n");
}

TEST_F(Newcomer, BundleWithoutRuntimeFolderNeedsAnEarlierInstall) {
  // A bundle without a runtime folder gives its own message once the helper is in place.
  FixtureBundle bundle(withApp({.runtime_folder = false}));
  testing::write_file(file("parse_sub.py"), "old\n");
  ProgramResult result = run(bundle, {"--prepare-runtime"});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "此构建未包含运行组件。\n");
  EXPECT_EQ(testing::folder_snapshot(home),
            (std::map<std::string, std::string>{
                {"qorvane-helper", "file:" + bundle.bytes("qorvane-helper")}}));

  useEnglish();
  result = run(bundle, {"--prepare-runtime"});
  EXPECT_EQ(result.err, "This build does not include runtime components.\n");
  // Scripts a former build installed are enough, when executable.
  testing::write_file(file("mihomoctl.sh"), "#!/bin/sh\n", 0644);
  // A script from an earlier install that is not executable does not count, so the run still
  // fails.
  EXPECT_EQ(run(bundle, {"--prepare-runtime"}).exit_code, 1);
  ::chmod(file("mihomoctl.sh").c_str(), 0744);
  // Once the owner may execute it (0744), the earlier install is accepted and the run reports
  // ready.
  result = run(bundle, {"--prepare-runtime"});
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.out, "Runtime components ready\n");
}

TEST_F(Newcomer, MarkerIsTheBuildNumberOrZero) {
  FixtureBundle unnumbered(withApp({.version = std::nullopt}));
  ASSERT_EQ(run(unnumbered, {"--prepare-runtime"}).exit_code, 0);
  // With no build number the marker is "0"; with one it is that number's text.
  EXPECT_EQ(read(".qorvane-runtime-version"), "0");
  FixtureBundle numbered(withApp({.version = "42"}));
  ASSERT_EQ(run(numbered, {"--prepare-runtime"}).exit_code, 0);
  EXPECT_EQ(read(".qorvane-runtime-version"), "42");
}

TEST_F(Newcomer, FailedHelperInstallIsTheSystemsError) {
  FixtureBundle bundle(withApp());
  // A folder with a file inside stands where the helper must go, so installing the helper fails.
  testing::write_file(file("qorvane-helper/inside"), "a folder in the way");
  ProgramResult result = run(bundle, {"--prepare-runtime"});
  EXPECT_EQ(result.exit_code, 1) << result.describe();
  // The message starts with the helper's path and ": " (the system's text follows), ends with a
  // newline, and nothing after the helper is installed.
  EXPECT_EQ(result.err.rfind(file("qorvane-helper") + ": ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.back(), '\n');
  EXPECT_FALSE(testing::path_exists(file("mihomo")));
}

TEST_F(Newcomer, LaunchAtLoginThroughTheAutostartEntry) {
  FixtureBundle bundle(withApp());
  std::string entry = config + "/autostart/qorvane.desktop";
  // Each check is labelled with the first argument, so a failure names the mode that broke.
  auto expect = [&](const std::vector<std::string>& arguments, const std::string& out, int status) {
    ProgramResult result = run(bundle, arguments);
    EXPECT_EQ(result.out, out) << arguments[0];
    EXPECT_EQ(result.err, "") << arguments[0];
    EXPECT_EQ(result.exit_code, status) << arguments[0] << "\n" << result.describe();
  };
  expect({"--login-status"}, "disabled\n", 0);
  expect({"--enable-login"}, "enabled\n", 0);
  // The entry's Exec line names the bundled program in double quotes.
  EXPECT_NE(
      testing::read_file(entry).value_or("").find("\nExec=\"" + bundle.program("Qorvane") + "\"\n"),
      std::string::npos);
  // Extra options no mode knows do not change the answer.
  expect({"--login-status", "--whatever"}, "enabled\n", 0);
  expect({"--enable-login"}, "enabled\n", 0);

  // Switched off in the desktop's startup settings: approval is pending.
  testing::write_file(entry, "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n");
  // An entry switched off in the desktop's settings gives requiresApproval with status 2, and
  // enabling leaves the user's entry untouched.
  expect({"--login-status"}, "requiresApproval\n", 2);
  expect({"--enable-login"}, "requiresApproval\n", 2);
  EXPECT_EQ(testing::read_file(entry),
            "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n");
  // Disabling removes the entry; disabling again with nothing there still succeeds.
  expect({"--disable-login"}, "disabled\n", 0);
  EXPECT_FALSE(testing::path_exists(entry));
  expect({"--disable-login"}, "disabled\n", 0);
}

TEST_F(Newcomer, LaunchAtLoginWithAFileWhereTheAutostartFolderGoes) {
  FixtureBundle bundle(withApp());
  std::string folder = config + "/autostart";
  testing::write_file(folder, "not a folder");
  // A file where the autostart folder belongs makes the status "unavailable", still with status 0.
  ProgramResult status = run(bundle, {"--login-status"});
  EXPECT_EQ(status.out, "unavailable\n");
  EXPECT_EQ(status.exit_code, 0);

  ProgramResult enable = run(bundle, {"--enable-login"});
  EXPECT_EQ(enable.exit_code, 1) << enable.describe();
  EXPECT_EQ(enable.out, "");
  // Enabling fails with a localised first line, then the folder's path, ": " and the system's
  // text.
  EXPECT_EQ(enable.err.rfind("未能开启 Qorvane 的登录自启。\n" + folder + ": ", 0), 0u)
      << enable.err;

  useEnglish();
  // Disabling tries to remove the entry, which cannot be there.
  ProgramResult disable = run(bundle, {"--disable-login"});
  EXPECT_EQ(disable.exit_code, 1) << disable.describe();
  EXPECT_EQ(disable.err.rfind("Could not disable launch at login for Qorvane.\n", 0), 0u)
      << disable.err;
}

// The menu as JSON without running the application: one line in the
// language of the settings (else the system's), no display needed, and
// nothing written into the runtime folder or the settings.
TEST_F(Newcomer, MenuStructureInBothLanguagesWritesNothing) {
  FixtureBundle bundle(withApp());
  const std::string zh =
      R"j([{"title":"Qorvane：检测中…"},{"title":"启用代理"},{"items":[{"title":"订阅节点（0 个）"},)j"
      R"j({"title":"自动选择（最快）"},{"title":"立即检测全部节点"},{"title":"节点自动检测：每 3 分钟"}],)j"
      R"j("title":"选择节点（0）"},{"items":[{"title":"节点管理…"},{"title":"修改订阅地址…"},)j"
      R"j({"title":"更新订阅并重启"}],"title":"节点与订阅"},{"items":[{"title":"系统代理"},)j"
      R"j({"title":"分流设置…"},{"title":"链式代理…"},{"title":"TUN 全局接管"},)j"
      R"j({"title":"开机自启（Qorvane）"},{"title":"菜单栏显示网速"},{"items":[{"title":"中文"},)j"
      R"j({"title":"English"}],"title":"Languages"}],"title":"设置"},{"items":[{"title":"节点测速…"},)j"
      R"j({"title":"出口 IP：—"},{"title":"验证出口 IP…"},{"title":"打开终端（已配代理）"},)j"
      R"j({"title":"查看日志"},{"title":"打开配置目录"},{"title":"升级中心…"}],"title":"工具"},)j"
      R"j({"title":"关于 Qorvane…"},{"title":"退出 Qorvane"}])j"
      "\n";
  const std::string en =
      R"j([{"title":"Qorvane: checking…"},{"title":"Enable Proxy"},{"items":[)j"
      R"j({"title":"Subscription nodes (0)"},{"title":"Auto (fastest)"},)j"
      R"j({"title":"Test All Nodes Now"},{"title":"Auto test: every 3 min"}],)j"
      R"j("title":"Select Node (0)"},{"items":[{"title":"Node Management…"},)j"
      R"j({"title":"Edit Subscription URL…"},{"title":"Update Subscription & Restart"}],)j"
      R"j("title":"Nodes & Subscription"},{"items":[{"title":"System Proxy"},)j"
      R"j({"title":"Routing Rules…"},{"title":"Chain Proxy…"},{"title":"TUN Mode (All Traffic)"},)j"
      R"j({"title":"Launch at Login (Qorvane)"},{"title":"Show Speed in Menu Bar"},)j"
      R"j({"items":[{"title":"中文"},{"title":"English"}],"title":"Languages"}],"title":"Settings"},)j"
      R"j({"items":[{"title":"Node Speed Test…"},{"title":"Exit IP: —"},{"title":"Verify Exit IP…"},)j"
      R"j({"title":"Open Terminal (Proxy Set)"},{"title":"View Log"},{"title":"Open Config Folder"},)j"
      R"j({"title":"Upgrade Center…"}],"title":"Tools"},{"title":"About Qorvane…"},)j"
      R"j({"title":"Quit Qorvane"}])j"
      "\n";

  // With no settings the menu is Chinese, and neither the runtime folder nor any settings file
  // appears.
  ProgramResult chinese = run(bundle, {"--menu-structure"});
  EXPECT_EQ(chinese.exit_code, 0) << chinese.describe();
  EXPECT_EQ(chinese.out, zh);
  EXPECT_EQ(chinese.err, "");
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_TRUE(std::filesystem::is_empty(config));

  useEnglish();
  // Kept to check that a run in English leaves the settings file byte for byte as it was.
  const std::string settings = testing::read_file(config + "/Qorvane/Qorvane.conf").value();
  // Wherever it stands, and beside options no mode knows.
  ProgramResult english = run(bundle, {"--node-speed", "--menu-structure", "--login-status"});
  EXPECT_EQ(english.exit_code, 0) << english.describe();
  EXPECT_EQ(english.out, en);
  EXPECT_EQ(english.err, "");
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_EQ(testing::read_file(config + "/Qorvane/Qorvane.conf"), settings);
}

// The order of the modes, in process: the runtime folder of these tests has
// no runtime components and the test program is in no bundle, so the
// preparation ends with "This build does not include runtime components."
TEST(EntryModes, FirstModeThatAppliesWins) {
  // Runs the exit modes in this process with the program name as the first argument; no status
  // means no exit mode applied and the application would start.
  auto modes = [](std::vector<std::string> arguments) {
    std::ostringstream out, err;
    arguments.insert(arguments.begin(), "Qorvane");
    std::optional<int> status = run_exit_mode(arguments, out, err);
    return std::make_tuple(status, out.str(), err.str());
  };
  // The render mode comes first: as the last argument it ends everything.
  auto [render, renderOut, renderErr] =
      modes({"--login-status", "--prepare-runtime", "--render-upgrade-center"});
  // Render comes first: with its path missing it returns 2 before login or preparation runs,
  // printing nothing.
  EXPECT_EQ(render, 2);
  EXPECT_EQ(renderOut + renderErr, "");
  EXPECT_EQ(std::get<0>(modes({"--menu-structure", "--render-upgrade-center"})), 2);

  auto [prepare, prepareOut, prepareErr] = modes({"--login-status", "--prepare-runtime"});
  EXPECT_EQ(prepare, 1);
  EXPECT_EQ(prepareOut, "");
  EXPECT_EQ(prepareErr, "此构建未包含运行组件。\n");
  // -psn is ignored, and preparation, failing here with 1, comes before enabling login.
  EXPECT_EQ(std::get<0>(modes({"-psn", "--prepare-runtime", "--enable-login"})), 1);

  auto [login, loginOut, loginErr] = modes({"--login-status", "--menu-structure"});
  // Login status comes before the menu structure, so only the status word is printed.
  EXPECT_EQ(login, 0);
  EXPECT_EQ(loginOut, "disabled\n");

  // Options must match exactly: --help, a differently cased option, one with =1 and
  // --upgrade-center start no mode, nor does a known mode after an unknown one.
  for (std::vector<std::string> application : {std::vector<std::string>{},
                                               {"--help"},
                                               {"--node-speed", "--login-status"},
                                               {"--Login-status"},
                                               {"--login-status=1"},
                                               {"--upgrade-center"}})
    EXPECT_EQ(std::get<0>(modes(application)), std::nullopt);
}

TEST(Bridge, LoginWordsAndModuleStrings) {
  EXPECT_EQ(login_state_word(LoginState::requires_approval), "requiresApproval");
  EXPECT_EQ(take_c_string(nullptr), std::nullopt);
  char* text = static_cast<char*>(std::malloc(4));
  std::memcpy(text, "a\xff", 3);
  // The invalid byte 0xFF comes back as U+FFFD in UTF-8 (EF BF BD); the test leaves the buffer to
  // take_c_string and does not free it.
  EXPECT_EQ(take_c_string(text), "a\xEF\xBF\xBD");
  EXPECT_EQ(login_state(), LoginState::disabled);
}

}  // namespace
}  // namespace qorvane::app
