// The layers that start outside programs, each pointed at a small script
// standing in for the desktop's program.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/Elevation.h"
#include "desktop/Opener.h"
#include "desktop/SystemProxyProbe.h"
#include "desktop/TerminalLauncher.h"
#include "support/temp_dir.h"

namespace qorvane::desktop {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The file once it exists, waiting up to 5 s for a detached program to write it.
std::optional<std::string> awaitFile(const std::string& path) {
  // Polls every 10 ms until the deadline passes; nullopt means the file never appeared within 5 s.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = testing::read_file(path)) return text;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A program that writes its arguments, one per line, to out (all at once).
std::string recordingProgram(const TempDir& folder, const std::string& name,
                             const std::string& out) {
  // The arguments go to out.part first and are then renamed to out, so the file appears complete
  // and awaitFile never reads half of it. For example, the arguments "a b" and "c" give "a
  // b\nc\n".
  return folder.write(name,
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + out +
                          ".part\"\nmv \"" + out + ".part\" \"" + out + "\"\n",
                      0755);
}

TEST(Opener, HandsTheTargetToXdgOpen) {
  TempDir folder("qorvane-opener");
  std::string out = folder.file("args");
  XdgOpener opener(recordingProgram(folder, "xdg-open", out));
  // The space in the path must survive, so the target reaches the program as one argument.
  EXPECT_TRUE(opener.open("/some folder/mihomo.log"));
  EXPECT_EQ(awaitFile(out), "/some folder/mihomo.log\n");

  // A missing program makes open return false.
  EXPECT_FALSE(XdgOpener(folder.file("missing")).open("/x"));
}

TEST(TerminalLauncher, FirstAvailableTerminalRunsTheCommandThenAShell) {
  TempDir folder("qorvane-terminal");
  std::string out = folder.file("args");
  // Each entry pairs a terminal path with the arguments put before the command. The first is
  // missing and the second lacks execute permission, so only the third, the recorder, is started.
  DesktopTerminalLauncher recorder({{folder.file("missing-terminal"), {"-e"}},
                                    {folder.write("not-executable", "x", 0644), {"-e"}},
                                    {recordingProgram(folder, "terminal", out), {"--"}}});
  EXPECT_TRUE(recorder.launch("cd '/tmp' && echo hi"));
  // The recorder gets its own "--", then /bin/bash -c with the command, followed by exec /bin/bash
  // -i, so an interactive shell stays once the command has run.
  EXPECT_EQ(awaitFile(out), "--\n/bin/bash\n-c\ncd '/tmp' && echo hi\nexec /bin/bash -i\n");

  // A terminal that runs what it is given: the command line's exports reach
  // the shell that stays (here it reads no input and ends).
  std::string ran = folder.file("ran");
  // Drops the terminal's flag with shift and runs the rest with stdin from /dev/null, so the
  // interactive shell reads end of input and exits instead of waiting.
  std::string runner =
      folder.write("runner", "#!/bin/sh\nshift\nexec \"$@\" </dev/null >/dev/null 2>&1\n", 0755);
  DesktopTerminalLauncher terminal({{runner, {"-e"}}});
  // ASSERT, because if the launch fails awaitFile would only wait out its 5 s. The output is
  // written through ran.part and renamed for the same reason as in the recorder.
  ASSERT_TRUE(terminal.launch("cd '" + folder.path() +
                              "' && export QORVANE_T=set && "
                              "echo \"$PWD $QORVANE_T\" > ran.part && mv ran.part ran"));
  // The folder path and "set" both appear, so the cd and the export ran in the same shell as the
  // echo.
  EXPECT_EQ(awaitFile(ran), folder.path() + " set\n");

  // With no usable terminal among the candidates, launch returns false.
  EXPECT_FALSE(DesktopTerminalLauncher({{folder.file("none"), {"-e"}}}).launch("true"));
}

TEST(Elevation, RootRunsDirectlyOthersThroughPkexecWithTheLanguage) {
  TempDir folder("qorvane-elevation");
  // Exits with 3 so the test can see that the program's status and output are passed back
  // unchanged.
  std::string program =
      folder.write("tun.sh", "#!/bin/sh\necho \"$QORVANE_LANG $*\"\nexit 3\n", 0755);
  // pkexec stand-in: shows how it was called, then runs the rest as given.
  std::string pkexec =
      folder.write("pkexec", "#!/bin/sh\necho \"pkexec $1 $2\"\nexec \"$@\"\n", 0755);
  auto language = appcore::Language::zh;
  // isRoot and language are callables. language captures the local by reference, so the assignment
  // further down is what later PkexecElevation objects see.
  PkexecOptions options{.pkexec = pkexec,
                        .env = "/usr/bin/env",
                        .isRoot = [] { return true; },
                        .language = [&] { return language; }};

  // Running as root, the program is started without pkexec and still receives QORVANE_LANG, here
  // zh.
  appcore::CommandResult direct =
      PkexecElevation(options).runAsAdministrator(program, {"on"}, 5000ms);
  EXPECT_EQ(direct.status, 3);
  EXPECT_EQ(direct.output, "zh on\n");

  options.isRoot = [] { return false; };
  language = appcore::Language::en;
  appcore::CommandResult elevated =
      PkexecElevation(options).runAsAdministrator(program, {"stop"}, 5000ms);
  EXPECT_EQ(elevated.status, 3);
  // Not root: pkexec is called with /usr/bin/env and QORVANE_LANG=en as its first arguments, so
  // the language travels on the command line through env rather than through pkexec's environment.
  EXPECT_EQ(elevated.output, "pkexec /usr/bin/env QORVANE_LANG=en\nen stop\n");

  // A dismissed authentication is a failed run with pkexec's own words.
  options.pkexec = folder.write("refusing", "#!/bin/sh\necho 'Not authorized'\nexit 126\n", 0755);
  appcore::CommandResult refused =
      PkexecElevation(options).runAsAdministrator(program, {"on"}, 5000ms);
  // A refusal keeps pkexec's own status, 126, and its message; the program itself never runs.
  EXPECT_EQ(refused.status, 126);
  EXPECT_EQ(refused.output, "Not authorized\n");

  options.pkexec = folder.file("no-pkexec");
  // A missing pkexec program gives the status -1.
  EXPECT_EQ(PkexecElevation(options).runAsAdministrator(program, {"on"}, 5000ms).status, -1);
}

// gsettings stand-in answering from a table of "schema key" lines; it lists
// the schemas given and writes each command line to gsettings.log.
std::string fakeGsettings(const TempDir& folder, const std::string& mode, const std::string& host,
                          const std::string& port,
                          const std::string& schemas = "org.gnome.system.proxy.http\n"
                                                       "org.gnome.system.proxy\n") {
  // Each call appends its arguments to gsettings.log. The case matches "$1 $2 $3", so list-schemas
  // with no further arguments matches with two trailing spaces. Values are echoed exactly as
  // given, quotes included, and any other query fails with status 1.
  return folder.write("gsettings",
                      "#!/bin/sh\necho \"$*\" >>'" + folder.file("gsettings.log") +
                          "'\n"
                          "case \"$1 $2 $3\" in\n"
                          "  'list-schemas  ') printf '" +
                          schemas +
                          "' ;;\n"
                          "  'get org.gnome.system.proxy mode') echo \"" +
                          mode +
                          "\" ;;\n"
                          "  'get org.gnome.system.proxy.http host') echo \"" +
                          host +
                          "\" ;;\n"
                          "  'get org.gnome.system.proxy.http port') echo \"" +
                          port +
                          "\" ;;\n"
                          "  *) echo 'No such schema' >&2; exit 1 ;;\nesac\n",
                      0755);
}

TEST(SystemProxyProbe, GnomeManualModeWithAnHttpHost) {
  TempDir folder("qorvane-gnome");
  // Only the quoted 'manual' mode, with a non-empty host and a port other than 0, counts as on.
  // Unquoted manual is off, so the probe expects the quoted form that gsettings prints for
  // strings.
  const std::tuple<const char*, const char*, const char*, bool> cases[] = {
      {"'manual'", "'127.0.0.1'", "7890", true}, {"'manual'", "'proxy.example'", "3128", true},
      {"'none'", "'127.0.0.1'", "7890", false},  {"'auto'", "'127.0.0.1'", "7890", false},
      {"'manual'", "''", "7890", false},         {"'manual'", "'127.0.0.1'", "0", false},
      {"manual", "'127.0.0.1'", "7890", false},
  };
  for (const auto& [mode, host, port, on] : cases) {
    DesktopSystemProxyProbe probe(
        {.gsettings = fakeGsettings(folder, mode, host, port), .kdeSettings = folder.file("none")});
    EXPECT_EQ(probe.webProxyEnabled(), on) << mode << " " << host << " " << port;
  }
  // A missing gsettings program, or one that always fails, means the proxy is off.
  DesktopSystemProxyProbe noGnome(
      {.gsettings = folder.file("no-gsettings"), .kdeSettings = folder.file("none")});
  EXPECT_FALSE(noGnome.webProxyEnabled());
  std::string failing = folder.write("failing", "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_FALSE(DesktopSystemProxyProbe({.gsettings = failing, .kdeSettings = folder.file("none")})
                   .webProxyEnabled());
}

TEST(SystemProxyProbe, AsksOncePerRunWhetherGnomeHasProxySettings) {
  struct Case {
    const char* what;
    std::string schemas;
    bool on;
    std::string log;  // gsettings' command lines over three questions
  };
  // One webProxyEnabled call asks these three questions, in this order.
  const std::string asks = "get org.gnome.system.proxy mode\n"
                           "get org.gnome.system.proxy.http host\n"
                           "get org.gnome.system.proxy.http port\n";
  // The schema list is matched by whole line: org.gnome.system.proxy.http alone does not count.
  // When org.gnome.system.proxy is absent, only the single list-schemas call is made.
  const Case cases[] = {
      {"schema listed", "org.gnome.desktop.interface\norg.gnome.system.proxy\n", true,
       "list-schemas\n" + asks + asks + asks},
      {"no proxy schema", "org.gnome.desktop.interface\norg.gnome.system.proxy.http\n", false,
       "list-schemas\n"},
      {"no schema at all", "", false, "list-schemas\n"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so gsettings.log starts empty.
    TempDir folder("qorvane-gnome-once");
    DesktopSystemProxyProbe probe({.gsettings = fakeGsettings(folder, "'manual'", "'127.0.0.1'",
                                                              "7890", c.schemas),
                                   .kdeSettings = folder.file("none")});
    // Three calls on the same probe: list-schemas runs only once, while the three gets repeat on
    // every call.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(probe.webProxyEnabled(), c.on) << c.what;
    EXPECT_EQ(folder.read("gsettings.log").value_or(""), c.log) << c.what;
  }
  // Without gsettings nothing is started; KDE's file is still read each time.
  TempDir folder("qorvane-gnome-none");
  std::string kde = folder.write("kioslaverc", "[Proxy Settings]\nProxyType=0\n");
  DesktopSystemProxyProbe probe({.gsettings = folder.file("no-gsettings"), .kdeSettings = kde});
  EXPECT_FALSE(probe.webProxyEnabled());
  // Rewriting the file between calls changes the answer, so KDE's file is read again on each call
  // rather than cached.
  folder.write("kioslaverc", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 7890\n");
  EXPECT_TRUE(probe.webProxyEnabled());
}

TEST(SystemProxyProbe, KdeManualTypeWithAnHttpProxy) {
  TempDir folder("qorvane-kde");
  // On requires the [Proxy Settings] section, ProxyType=1 and a non-empty httpProxy. A socks proxy
  // alone, ProxyType 0 or 2, or the keys under another section all count as off.
  const std::pair<const char*, bool> cases[] = {
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 7890\n", true},
      {"[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1 7890\n", false},
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=\nsocksProxy=socks://127.0.0.1 7890\n", false},
      {"[Proxy Settings]\nProxyType=2\nhttpProxy=http://127.0.0.1 7890\n", false},
      {"[Other]\nProxyType=1\nhttpProxy=http://127.0.0.1 7890\n", false},
  };
  std::string gsettings = folder.file("no-gsettings");
  for (const auto& [text, on] : cases) {
    std::string file = folder.write("kioslaverc", text);
    EXPECT_EQ(
        DesktopSystemProxyProbe({.gsettings = gsettings, .kdeSettings = file}).webProxyEnabled(),
        on)
        << text;
  }
  // By default the file is read from XDG_CONFIG_HOME.
  testing::EnvOverride env({{"XDG_CONFIG_HOME", folder.path()}});
  folder.write("kioslaverc", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 7890\n");
  // With no kdeSettings given, the probe reads kioslaverc from the XDG_CONFIG_HOME set just above.
  EXPECT_TRUE(DesktopSystemProxyProbe({.gsettings = gsettings}).webProxyEnabled());
}

}  // namespace
}  // namespace qorvane::desktop
