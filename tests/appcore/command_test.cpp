/*
 * Exercises run_app_command, which runs a program under CommandOptions and returns one
 * CommandOutput holding a status and the merged output text. Most cases go through sh, which wraps
 * a script in /bin/sh -c with a 5-second limit and a fixed language. Because the language is a
 * callable, failure texts are checked in English and Chinese and at the moment they arise. The
 * cases cover output order, UTF-8 handling, start failures, input feeding, time limits that end
 * the whole process group, stop signals, the working folder fallback and the child's environment.
 * process_gone confirms that background children did not survive.
 */
#include "appcore/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace qorvane::appcore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EnvOverride;
using testing::TempDir;

// The 5-second limit keeps a stuck case from hanging the suite; the callable always returns the
// captured language.
CommandOptions quick(Language language = Language::en) {
  CommandOptions options;
  options.limit = 5s;
  options.language = [language] { return language; };
  return options;
}

CommandOutput sh(const std::string& script, const CommandOptions& options = quick()) {
  return run_app_command("/bin/sh", {"-c", script}, options);
}

// Gone, or a zombie that only waits for a parent to reap it.
bool process_gone(pid_t pid) {
  auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    if (::kill(pid, 0) != 0) return true;
    auto stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    size_t paren = stat->rfind(") ");
    if (paren != std::string::npos && stat->compare(paren + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Command, Outcomes) {
  const struct {
    const char* what;
    const char* script;
    int32_t status;
    std::string output;
  } cases[] = {
      {"both streams in writing order", "printf a; printf b >&2; printf c", 0, "abc"},
      {"exit status with its output", "echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
      {"standard error only", "echo only >&2", 0, "only\n"},
      {"standard input is the null device", "cat; echo end", 0, "end\n"},
      {"invalid UTF-8 replaced", "printf 'a\\377b'", 0,
       "a\xEF\xBF\xBD"
       "b"},
      {"ended by a signal", "echo before; kill -9 $$", kCouldNotRun, "before\n"},
      {"no trailing trim", "printf '  x  \\n\\n'", 0, "  x  \n\n"},
  };
  for (const auto& c : cases) {
    CommandOutput result = sh(c.script);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.output, c.output) << c.what;
  }
}

// With empty_text, one bad byte drops the whole output, while the exit status (4 here) is still
// kept.
TEST(Command, InvalidUtf8CanGiveEmptyText) {
  CommandOptions options = quick();
  options.invalid_utf8 = InvalidUtf8::empty_text;
  EXPECT_EQ(sh("printf 'a\\377b'; exit 4", options).status, 4);
  EXPECT_EQ(sh("printf 'a\\377b'", options).output, "");
  EXPECT_EQ(sh("printf 'fine'", options).output, "fine");
}

// A start failure yields kCouldNotRun and a localized prefix followed by a reason. A script
// written with mode 0644 fails the same way, since it lacks the execute bits.
TEST(Command, MissingProgramInBothLanguages) {
  for (auto [language, prefix] :
       {std::pair{Language::en, "Could not run: "}, std::pair{Language::zh, "无法执行: "}}) {
    CommandOutput result = run_app_command("/nonexistent/program", {}, quick(language));
    EXPECT_EQ(result.status, kCouldNotRun);
    EXPECT_TRUE(result.output.starts_with(prefix)) << result.output;
    EXPECT_GT(result.output.size(), std::string(prefix).size()) << "the reason follows";
  }
  TempDir dir;
  dir.write("not-executable", "#!/bin/sh\necho hi\n", 0644);
  EXPECT_EQ(run_app_command(dir.file("not-executable"), {}, quick()).status, kCouldNotRun);
}

TEST(Command, InputTextThenEndOfInput) {
  CommandOptions options = quick();
  options.input = "line one\n第二行";
  EXPECT_EQ(run_app_command("/bin/cat", {}, options).output, "line one\n第二行");
  options.input = "";
  EXPECT_EQ(run_app_command("/bin/cat", {}, options).status, 0);
  // A child that never reads a large input still finishes normally.
  options.input = std::string(4 << 20, 'x');
  CommandOutput ignored = sh("echo done", options);
  EXPECT_EQ(ignored.status, 0);
  EXPECT_EQ(ignored.output, "done\n");
}

// At 200 ms the shell has started a background sleep and written its pid to bg. The output is
// replaced by the localized timeout text. process_gone checks that the background sleep died too,
// which needs the whole group to be signalled and not just the shell.
TEST(Command, TimeLimitEndsTheWholeGroup) {
  for (auto [language, text] :
       {std::pair{Language::en, "Command timed out"}, std::pair{Language::zh, "命令超时"}}) {
    TempDir dir;
    CommandOptions options = quick(language);
    options.limit = 200ms;
    auto started = Clock::now();
    CommandOutput result =
        sh("sleep 30 & echo $! > " + dir.file("bg") + "; echo partial; sleep 30", options);
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(result.status, kTimedOut);
    EXPECT_EQ(result.output, text);  // the partial output is dropped
    auto bg = dir.read("bg");
    ASSERT_TRUE(bg.has_value());
    EXPECT_TRUE(process_gone(std::stoi(*bg))) << "the background child survived";
  }
}

// The first script dies at SIGTERM, so the run ends well before the grace period. The second
// ignores TERM, as does the sleep it starts in the background, so only SIGKILL after the 200 ms
// grace ends them; the background pid is then checked.
TEST(Command, TerminateThenKillAtTheLimit) {
  CommandOptions options = quick();
  options.limit = 100ms;
  options.stop = StopSignal::terminate_then_kill;
  options.stop_grace = 200ms;
  // Ends at SIGTERM: no grace is spent.
  auto started = Clock::now();
  EXPECT_EQ(sh("sleep 30", options).status, kTimedOut);
  EXPECT_LT(Clock::now() - started, 1s);
  // Ignores SIGTERM (so does everything it starts): SIGKILL after the grace.
  TempDir dir;
  started = Clock::now();
  CommandOutput stubborn =
      sh("trap '' TERM; sleep 30 & echo $! > " + dir.file("bg") + "; sleep 30", options);
  EXPECT_EQ(stubborn.status, kTimedOut);
  EXPECT_LT(Clock::now() - started, 2s);
  auto bg = dir.read("bg");
  ASSERT_TRUE(bg.has_value());
  EXPECT_TRUE(process_gone(std::stoi(*bg)));
}

TEST(Command, OutputHeldByADescendantIsBounded) {
  // The background sleep keeps the output pipe open after the shell exits.
  auto started = Clock::now();
  // The shell exits at once while its child keeps the pipe open. The call must still return with
  // status 0 in under 4 s, below the 5 s limit, so the wait for output is bounded separately from
  // the time limit.
  CommandOutput result = sh("sleep 30 & echo $!");
  auto elapsed = Clock::now() - started;
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(elapsed, 4s);
  ASSERT_FALSE(result.output.empty());
  // The output is the background pid, killed so it does not outlive the test.
  pid_t holder = std::stoi(result.output);
  ::kill(holder, SIGKILL);
}

TEST(Command, WorkingFolderWhenItExists) {
  TempDir dir;
  CommandOptions options = quick();
  options.working_folder = dir.path();
  // pwd -P and canonical both resolve links in the temporary path, so the two strings can match.
  EXPECT_EQ(sh("pwd -P", options).output, std::filesystem::canonical(dir.path()).string() + "\n");
  const std::string own = std::filesystem::current_path().string();
  // A missing folder, a regular file and an empty string all fall back to the test's own working
  // folder instead of failing the run.
  for (std::string missing : {dir.file("missing"), dir.write("file", "x"), std::string()}) {
    options.working_folder = missing;
    CommandOutput result = sh("pwd", options);
    EXPECT_EQ(result.status, 0) << missing;
    EXPECT_EQ(result.output, own + "\n") << missing;
  }
}

TEST(Command, ChildEnvironment) {
  EnvOverride env(
      {{"PATH", "/somewhere/else"}, {"QORVANE_TEST_PASS", "through"}, {"QORVANE_LANG", "en"}});
  // PATH becomes kChildPath whatever the parent had. QORVANE_LANG comes from the options' language
  // (zh here wins over the parent's en). Other variables pass through unchanged.
  CommandOutput result = sh("echo \"$PATH|$QORVANE_LANG|$QORVANE_TEST_PASS\"", quick(Language::zh));
  EXPECT_EQ(result.output, std::string(kChildPath) + "|zh|through\n");

  auto environment = child_environment(Language::en);
  EXPECT_EQ(environment["PATH"], kChildPath);
  EXPECT_EQ(environment["QORVANE_LANG"], "en");
  EXPECT_EQ(environment["QORVANE_TEST_PASS"], "through");
  EXPECT_EQ(child_environment(Language::zh)["QORVANE_LANG"], "zh");
}

TEST(Command, FailureTextFollowsTheLanguageOfItsMoment) {
  // Chinese when the child starts, English by the time the limit strikes.
  std::atomic<int> calls{0};
  CommandOptions options = quick();
  options.limit = 100ms;
  // The first read (at start) gives zh and the second (at the timeout) gives en. The text is
  // English and calls ends at 2, showing one read at each moment.
  options.language = [&calls] { return calls++ == 0 ? Language::zh : Language::en; };
  EXPECT_EQ(sh("sleep 30", options).output, "Command timed out");
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace qorvane::appcore
