/*
 * Tests the launch-at-login controller in two ways: against a fake registration whose states the
 * test scripts, and against a real autostart entry file under a temporary XDG_CONFIG_HOME. The
 * fixture points XDG_CONFIG_HOME at a fresh folder and sets the language to English, so entry
 * paths and error messages can be compared as exact strings. The state-machine table drives
 * setEnabled from each start state, with an after-state and an optional system error. It checks
 * the reached state or the message, and how many register or unregister calls were made. The file
 * tests cover how entry text maps to states, what register writes, what unregister removes and how
 * Exec quotes a path.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <filesystem>

#include "QorvaneUI/Login/LoginStartup.h"
#include "appqt/user_defaults.h"
#include "desktop/testing/RecordingDesktop.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using State = LoginStartupState;
using testing::TempDir;

// A registration whose status changes as the test scripted it.
class FakeRegistration : public LoginRegistration {
 public:
  // Returns whatever the case scripted in `current`, so the controller can only learn the outcome
  // of a step by asking again after it.
  State status() override { return current; }
  // The state moves to afterRegister before the error is returned, so a call can report failure
  // yet still have taken effect; the "fails but took" cases depend on this order.
  Result<void, std::string> registerItem() override {
    ++registers;
    current = afterRegister;
    if (registerError) return fail(*registerError);
    return {};
  }
  Result<void, std::string> unregisterItem() override {
    ++unregisters;
    current = afterUnregister;
    if (unregisterError) return fail(*unregisterError);
    return {};
  }

  // Public fields let each case script the fake directly; the defaults model a registration that
  // starts off and whose calls succeed.
  State current = State::disabled;
  State afterRegister = State::enabled;
  State afterUnregister = State::disabled;
  // When set, the matching call fails with this text, after `current` has already changed.
  std::optional<std::string> registerError;
  std::optional<std::string> unregisterError;
  int registers = 0;
  int unregisters = 0;
};

class LoginTest : public ::testing::Test {
 protected:
  // English is forced so messages compare with the English texts; the destructor removes the key
  // so later tests fall back to their own language.
  LoginTest() { appqt::user_defaults()->setValue("QorvaneLanguage", "en"); }
  ~LoginTest() override { appqt::user_defaults()->remove("QorvaneLanguage"); }

  // Members initialise in declaration order: `env` reads `config.path()` and `folder`/`entry` call
  // `config.file`, so `config` must stay first.
  TempDir config{"qorvane-login"};
  // Points XDG_CONFIG_HOME at the temporary folder, so the default autostart location resolves
  // inside `config`.
  testing::EnvOverride env{{"XDG_CONFIG_HOME", config.path()}};
  std::string folder = config.file("autostart");
  std::string entry = config.file("autostart/qorvane.desktop");
};

// Each state's raw word parses back to the same state; parsing is case-sensitive ("Enabled" is
// rejected), and an empty word gives no state.
TEST_F(LoginTest, RawValuesRoundTripExactly) {
  for (State state :
       {State::disabled, State::enabled, State::requires_approval, State::unavailable})
    EXPECT_EQ(appcore::login_state_from_word(rawValue(state)), state);
  EXPECT_EQ(rawValue(State::requires_approval), "requiresApproval");
  EXPECT_EQ(appcore::login_state_from_word("Enabled"), std::nullopt);
  EXPECT_EQ(appcore::login_state_from_word(""), std::nullopt);
}

TEST_F(LoginTest, StateMachineReadsTheRegistrationAfterEveryStep) {
  // Expected when the system call reports no error but the re-read status still does not match the
  // request; it names the autostart folder.
  const std::string notConfirmed =
      "The login setting didn't take effect. Retry from the installed Qorvane.app, or check your "
      "desktop's autostart settings (" +
      folder + ").";
  // `after` is the state both register and unregister leave behind, and `systemError` is returned
  // by both; `expected` holds either the reached state or the exact error message.
  struct Case {
    const char* what;
    bool enable;
    State start;
    State after;
    std::optional<std::string> systemError{};
    std::variant<State, std::string> expected;
    int calls;  // register or unregister calls
  };
  // Worked rows: "enable, approval pending" starts at requires_approval and makes no call, so it
  // stays requires_approval even though `after` is enabled. "enable fails but took" gets "busy"
  // yet reads back enabled, so the result is enabled rather than an error. "enable fails" reads
  // back disabled and yields the fixed line, a newline, then the system text.
  const Case cases[] = {
      {.what = "enable, already on",
       .enable = true,
       .start = State::enabled,
       .after = State::enabled,
       .expected = State::enabled,
       .calls = 0},
      {.what = "enable, approval pending",
       .enable = true,
       .start = State::requires_approval,
       .after = State::enabled,
       .expected = State::requires_approval,
       .calls = 0},
      {.what = "enable",
       .enable = true,
       .start = State::disabled,
       .after = State::enabled,
       .expected = State::enabled,
       .calls = 1},
      {.what = "enable, approval asked",
       .enable = true,
       .start = State::disabled,
       .after = State::requires_approval,
       .expected = State::requires_approval,
       .calls = 1},
      {.what = "enable fails but took",
       .enable = true,
       .start = State::disabled,
       .after = State::enabled,
       .systemError = "busy",
       .expected = State::enabled,
       .calls = 1},
      {.what = "enable fails",
       .enable = true,
       .start = State::disabled,
       .after = State::disabled,
       .systemError = "No space left on device",
       .expected =
           std::string("Could not enable launch at login for Qorvane.\nNo space left on device"),
       .calls = 1},
      {.what = "enable not confirmed",
       .enable = true,
       .start = State::disabled,
       .after = State::disabled,
       .expected = notConfirmed,
       .calls = 1},
      {.what = "enable from unavailable",
       .enable = true,
       .start = State::unavailable,
       .after = State::unavailable,
       .systemError = "Not a directory",
       .expected = std::string("Could not enable launch at login for Qorvane.\nNot a directory"),
       .calls = 1},
      {.what = "disable, already off",
       .enable = false,
       .start = State::disabled,
       .after = State::disabled,
       .expected = State::disabled,
       .calls = 0},
      {.what = "disable",
       .enable = false,
       .start = State::enabled,
       .after = State::disabled,
       .expected = State::disabled,
       .calls = 1},
      {.what = "disable approval pending",
       .enable = false,
       .start = State::requires_approval,
       .after = State::disabled,
       .expected = State::disabled,
       .calls = 1},
      {.what = "disable fails but took",
       .enable = false,
       .start = State::enabled,
       .after = State::disabled,
       .systemError = "busy",
       .expected = State::disabled,
       .calls = 1},
      {.what = "disable from unavailable fails",
       .enable = false,
       .start = State::unavailable,
       .after = State::unavailable,
       .systemError = "Is a directory",
       .expected = std::string("Could not disable launch at login for Qorvane.\nIs a directory"),
       .calls = 1},
      {.what = "disable not confirmed",
       .enable = false,
       .start = State::enabled,
       .after = State::enabled,
       .expected = notConfirmed,
       .calls = 1},

  };
  // A fresh fake per case keeps call counts and states from leaking between rows.
  for (const Case& c : cases) {
    auto registration = std::make_shared<FakeRegistration>();
    registration->current = c.start;
    // One after-state and one error serve both directions; the check on the opposite counter below
    // proves the other call is never made.
    registration->afterRegister = registration->afterUnregister = c.after;
    registration->registerError = registration->unregisterError = c.systemError;
    LoginStartupController controller(registration);
    // Before any step, state() reports the registration's current status.
    EXPECT_EQ(controller.state(), c.start) << c.what;
    auto reached = controller.setEnabled(c.enable);
    if (std::holds_alternative<State>(c.expected)) {
      // On an unexpected failure the message is streamed to show why.
      ASSERT_TRUE(reached.ok()) << c.what << ": " << reached.error().message;
      EXPECT_EQ(*reached, std::get<State>(c.expected)) << c.what;
    } else {
      ASSERT_FALSE(reached.ok()) << c.what;
      EXPECT_EQ(reached.error().message, std::get<std::string>(c.expected)) << c.what;
    }
    // The requested direction must run exactly `calls` times, and the opposite direction never.
    EXPECT_EQ(c.enable ? registration->registers : registration->unregisters, c.calls) << c.what;
    EXPECT_EQ(c.enable ? registration->unregisters : registration->registers, 0) << c.what;
  }
}

// The messages follow the QorvaneLanguage value set at the time setEnabled runs; the fixture's
// destructor removes the key afterwards.
TEST_F(LoginTest, MessagesInChinese) {
  appqt::user_defaults()->setValue("QorvaneLanguage", "zh");
  auto registration = std::make_shared<FakeRegistration>();
  // The fake stays disabled after register, so the first call fails with "x" and, once the error
  // is cleared, the second hits the not-confirmed message.
  registration->afterRegister = State::disabled;
  registration->registerError = "x";
  auto reached = LoginStartupController(registration).setEnabled(true);
  ASSERT_FALSE(reached.ok());
  EXPECT_EQ(reached.error().message, "未能开启 Qorvane 的登录自启。\nx");
  registration->registerError.reset();
  reached = LoginStartupController(registration).setEnabled(true);
  ASSERT_FALSE(reached.ok());
  EXPECT_EQ(reached.error().message,
            "自启设置未生效，请从已安装的 Qorvane.app 重试，或检查桌面的自动启动设置（" + folder +
                "）。");
}

// An absolute XDG_CONFIG_HOME is used as is; a relative or unset one falls back to HOME/.config,
// as both later checks give /home/u/.config/autostart.
TEST_F(LoginTest, AutostartFolderFollowsXdgConfigHome) {
  EXPECT_EQ(autostartFolder(), folder);
  testing::EnvOverride relative({{"XDG_CONFIG_HOME", "relative/config"}, {"HOME", "/home/u"}});
  EXPECT_EQ(autostartFolder(), "/home/u/.config/autostart");
  // This override touches only XDG_CONFIG_HOME, so HOME from the override above still gives
  // /home/u.
  testing::EnvOverride unset({{"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(autostartFolder(), "/home/u/.config/autostart");
}

// Expected mapping: no entry means disabled; Hidden=true or X-GNOME-Autostart-enabled=false
// (spaces around "=" allowed) in the main group means requires_approval; comments, the same keys
// in another group and an empty file all read as enabled; a folder at the entry's path or a file
// at the folder's path means unavailable.
TEST_F(LoginTest, AutostartEntryStatesFromTheFile) {
  AutostartRegistration registration(entry, "/opt/Qorvane.app/Contents/MacOS/Qorvane");
  EXPECT_EQ(registration.status(), State::disabled);  // no folder yet: it can be made
  const std::pair<const char*, State> entries[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\n", State::enabled},
      {"[Desktop Entry]\nHidden=true\n", State::requires_approval},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", State::requires_approval},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n", State::requires_approval},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", State::enabled},
      {"[Desktop Entry]\n# Hidden=true\n", State::enabled},
      {"[Desktop Entry]\nExec=x\n[Desktop Action Quit]\nHidden=true\n", State::enabled},
      {"", State::enabled},
  };
  // The same registration object is reused, so status must re-read the file on each call.
  for (const auto& [text, state] : entries) {
    testing::write_file(entry, text);
    EXPECT_EQ(registration.status(), state) << text;
  }
  std::filesystem::remove(entry);
  EXPECT_EQ(registration.status(), State::disabled);

  std::filesystem::create_directory(entry);  // a folder where the entry goes
  EXPECT_EQ(registration.status(), State::unavailable);
  std::filesystem::remove(entry);
  std::filesystem::remove(folder);
  testing::write_file(folder, "a file where the folder goes");
  EXPECT_EQ(registration.status(), State::unavailable);
}

// Register writes this exact text with the path quoted in Exec and mode 0644; unregister deletes
// the file, and a second unregister on a missing file still succeeds.
TEST_F(LoginTest, RegisterWritesTheEntryAndUnregisterRemovesIt) {
  AutostartRegistration registration(entry, "/opt/My Apps/Qorvane.app/Contents/MacOS/Qorvane");
  ASSERT_TRUE(registration.registerItem().ok());
  EXPECT_EQ(testing::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Qorvane\n"
            "Exec=\"/opt/My Apps/Qorvane.app/Contents/MacOS/Qorvane\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(testing::file_mode(entry), 0644);
  EXPECT_EQ(registration.status(), State::enabled);
  ASSERT_TRUE(registration.unregisterItem().ok());
  EXPECT_FALSE(testing::path_exists(entry));
  EXPECT_TRUE(registration.unregisterItem().ok());  // already gone

  // With a file where the folder should be, register must fail with an error that begins with the
  // folder path and ": ".
  std::filesystem::remove(folder);
  testing::write_file(folder, "a file where the folder goes");
  auto registered = registration.registerItem();
  ASSERT_FALSE(registered.ok());
  // rfind with position 0 only matches at the start, so this is a prefix test.
  EXPECT_EQ(registered.error().rfind(folder + ": ", 0), 0u) << registered.error();
}

// Exec always wraps the path in double quotes. A quote, $ or backtick gets a backslash, and that
// backslash is written doubled, so `"` appears as `\\"`. A literal backslash ends up as four
// backslashes. `%` is doubled, and a newline becomes the two characters `\n`.
TEST_F(LoginTest, ExecQuotesReservedCharacters) {
  const std::pair<const char*, const char*> paths[] = {
      {"/a/Qorvane", "Exec=\"/a/Qorvane\""},
      {"/a b/Qorvane", "Exec=\"/a b/Qorvane\""},
      {"/a\"b/$HOME/`x`/Qorvane", "Exec=\"/a\\\\\"b/\\\\$HOME/\\\\`x\\\\`/Qorvane\""},
      {"/a\\b/Qorvane", "Exec=\"/a\\\\\\\\b/Qorvane\""},
      {"/100%/Qorvane", "Exec=\"/100%%/Qorvane\""},
      {"/a\nb/Qorvane", "Exec=\"/a\\nb/Qorvane\""},
  };
  for (const auto& [path, exec] : paths) {
    std::string text = autostartEntryText(path);
    // Matching with a newline on each side requires the Exec text to be a whole line of the entry.
    EXPECT_NE(text.find(std::string("\n") + exec + "\n"), std::string::npos) << path << "\n"
                                                                             << text;
  }
}

// The controller over the real entry enables by writing the file. It reports requires_approval for
// a hidden entry written by hand and leaves that file untouched. Disabling it removes the file.
TEST_F(LoginTest, ControllerOverTheAutostartEntry) {
  auto registration = std::make_shared<AutostartRegistration>(entry, "/opt/Qorvane");
  LoginStartupController controller(registration);
  EXPECT_EQ(controller.setEnabled(true).value(), State::enabled);
  testing::write_file(entry, "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(controller.setEnabled(true).value(), State::requires_approval);
  EXPECT_EQ(testing::read_file(entry), "[Desktop Entry]\nHidden=true\n");  // untouched
  EXPECT_EQ(controller.setEnabled(false).value(), State::disabled);
  EXPECT_FALSE(testing::path_exists(entry));

  // The default controller finds the same entry through XDG_CONFIG_HOME.
  EXPECT_EQ(LoginStartupController().setEnabled(true).value(), State::enabled);
  // The default controller and this registration point at the same file, so the write is seen
  // here.
  EXPECT_EQ(registration->status(), State::enabled);
}

// Opening the settings creates the autostart folder if needed and opens it once through the given
// opener.
TEST_F(LoginTest, OpenSettingsShowsTheAutostartFolder) {
  desktop::testing::RecordingOpener opener;
  openLoginItemsSettings(opener);
  EXPECT_EQ(opener.opened(), std::vector<std::string>{folder});
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
}  // namespace qorvane::ui
