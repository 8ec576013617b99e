// The spawn-core command: a detached core with its output appended to a log
// and its pid in a pid file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/fake_core.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace qt = qorvane::testing;
using qt::file_mode;

// The helper binary inside the built bundle; every test runs it as a separate process, so only its
// exit status, output streams and the files and processes it leaves behind are checked.
const std::string kHelper = std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/qorvane-helper";

// Script body of the fake core: one line to each output stream, then it
// stays up; it ignores SIGTERM when its folder holds "ignore-term".
const char kFakeCore[] = R"(if [ -e "$2/ignore-term" ]; then trap '' TERM; fi
echo "out $*"
echo "err $*" >&2
while :; do sleep 0.2; done
)";

// Live processes whose command line mentions token.
std::vector<pid_t> processes_mentioning(const std::string& token) {
  // Scans /proc for numeric entries other than this test process; each cmdline is read raw, NUL
  // separators included, so a token such as a folder path still matches inside a single argument.
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    std::string text = qt::read_file(std::string("/proc/") + e->d_name + "/cmdline").value_or("");
    // Entries that process_gone reports are dropped, so a core that has ended but still shows in
    // /proc does not count as live.
    if (text.find(token) != std::string::npos && !qt::process_gone(static_cast<pid_t>(pid)))
      found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

// Polls every 20 ms until no process mentions token, and returns false if one is still listed once
// limit has passed, which gives the helper time to finish stopping a core.
bool none_mentioning(const std::string& token, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!processes_mentioning(token).empty()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Resolves links so that /proc/PID/cwd and a folder path compare equal; returns an empty string
// when realpath fails.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// A work folder with the fake core; every core started below it is killed at the end.
struct Workspace {
  qt::TempDir dir{"qorvane-spawn-core"};
  // The fake core is written into the temporary folder, so its path, and that of any DIR made
  // under the folder, appears in a started core's command line.
  std::string core = qt::write_script(dir.path(), "fake-core", kFakeCore);

  // Cleanup goes by command line: every process mentioning the folder's path gets SIGKILL, which
  // also ends cores that ignore SIGTERM or outlive a failed assertion.
  ~Workspace() {
    for (pid_t pid : processes_mentioning(dir.path())) ::kill(pid, SIGKILL);
  }

  qt::ProgramResult spawn(const std::vector<std::string>& words) const {
    std::vector<std::string> args{"spawn-core"};
    args.insert(args.end(), words.begin(), words.end());
    qt::RunOptions options;
    // The 20 s limit bounds a helper that hangs, for example on a FIFO; the FIFO case expects the
    // helper to return well inside 15 s.
    options.timeout = 20s;
    return qt::run_program(kHelper, args, options);
  }

  // The same, after the shell ran `setup` (the helper is "$0", its words "$@").
  qt::ProgramResult spawn_after(const std::string& setup,
                                const std::vector<std::string>& words) const {
    // sh -c gets the helper as $0 and spawn-core plus the words as $@; exec replaces the shell, so
    // the helper inherits the limits and ignored signals that the setup installed.
    std::vector<std::string> args{"-c", setup + "\nexec \"$0\" \"$@\"", kHelper, "spawn-core"};
    args.insert(args.end(), words.begin(), words.end());
    qt::RunOptions options;
    options.timeout = 20s;
    return qt::run_program("/bin/sh", args, options);
  }

  // Waits up to 10 s for the log to hold at least the given number of newlines, because the
  // detached core writes after the helper has already returned.
  bool wait_for_log(const std::string& log, size_t lines) const {
    auto until = Clock::now() + 10s;
    for (;;) {
      auto text = qt::read_file(log);
      if (text && static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) >= lines) return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST(SpawnCore, StartsADetachedCoreAndWritesItsPid) {
  Workspace ws;
  std::string dir = ws.dir.mkdir("runtime");
  std::string log = ws.dir.file("logs/mihomo.log");
  ws.dir.mkdir("logs");
  std::string pid_file = dir + "/.mihomo.pid";

  // The words are BINARY DIR LOGFILE PIDFILE; the log's folder is made first, because a missing
  // log folder is one of the failure cases.
  qt::ProgramResult r = ws.spawn({ws.core, dir, log, pid_file});
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  auto pid_text = qt::read_file(pid_file);
  ASSERT_TRUE(pid_text.has_value());
  ASSERT_FALSE(pid_text->empty());
  // The pid file holds only digits, with no trailing newline, and atoi below parses the number.
  EXPECT_EQ(pid_text->find_first_not_of("0123456789"), std::string::npos) << *pid_text;
  EXPECT_EQ(file_mode(pid_file), 0644u);
  pid_t pid = std::atoi(pid_text->c_str());

  // It outlives the helper, in a session of its own, working in DIR.
  EXPECT_FALSE(qt::process_gone(pid));
  // getsid(pid) == pid means the core leads a session of its own; a session that differs from this
  // test's shows it was detached from the caller.
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_NE(getsid(pid), getsid(0));
  EXPECT_EQ(real_path("/proc/" + std::to_string(pid) + "/cwd"), real_path(dir));

  ASSERT_TRUE(ws.wait_for_log(log, 2));
  // The fake core echoes its arguments, so this is what the helper passed: -d DIR -f
  // DIR/.run-config.yaml, once on stdout and once on stderr, and both lines end up in the log.
  std::string args = "-d " + dir + " -f " + dir + "/.run-config.yaml";
  EXPECT_EQ(qt::read_file(log), "out " + args + "\nerr " + args + "\n");
  // A log that the helper creates gets mode 0600, unlike the 0644 pid file.
  EXPECT_EQ(file_mode(log), 0600u);
}

TEST(SpawnCore, SecondRunAppendsToTheSameLog) {
  Workspace ws;
  std::string first = ws.dir.mkdir("first"), second = ws.dir.mkdir("second");
  // An existing 0644 log with one line: both runs must append after it and leave its mode as it
  // is.
  std::string log = ws.dir.write("mihomo.log", "earlier\n", 0644);
  // An earlier pid file whose digits must be replaced by the second core's pid.
  std::string pid_file = ws.dir.write("core.pid", "99999999999\n");

  ASSERT_TRUE(ws.spawn({ws.core, first, log, pid_file}).ok());
  // Three lines are the earlier one plus the first core's out and err lines; after the second run
  // there are five.
  ASSERT_TRUE(ws.wait_for_log(log, 3));
  ASSERT_TRUE(ws.spawn({ws.core, second, log, pid_file}).ok());
  ASSERT_TRUE(ws.wait_for_log(log, 5));

  std::string a = "-d " + first + " -f " + first + "/.run-config.yaml";
  std::string b = "-d " + second + " -f " + second + "/.run-config.yaml";
  EXPECT_EQ(qt::read_file(log), "earlier\nout " + a + "\nerr " + a + "\nout " + b + "\nerr " + b + "\n");
  EXPECT_EQ(file_mode(log), 0644u);  // an existing log keeps its mode

  auto pid_text = qt::read_file(pid_file);
  ASSERT_TRUE(pid_text.has_value());
  EXPECT_EQ(pid_text->find_first_not_of("0123456789"), std::string::npos) << *pid_text;
  // The pid file now names the second core, whose working folder is second.
  EXPECT_EQ(real_path("/proc/" + *pid_text + "/cwd"), real_path(second));
}

TEST(SpawnCore, FailuresAreSilentAndWriteNoPidFile) {
  Workspace ws;
  std::string dir = ws.dir.mkdir("runtime");
  std::string pid_file = ws.dir.file("core.pid");
  struct Case {
    const char* name;
    std::string binary, dir, log;
    bool log_created;  // the log is opened before the start is tried
  } cases[] = {
      {"log folder missing", ws.core, dir, ws.dir.file("missing/mihomo.log"), false},
      {"log path is a folder", ws.core, dir, ws.dir.mkdir("log-folder"), true},
      {"binary missing", ws.dir.file("no-such-core"), dir, ws.dir.file("binary.log"), true},
      {"working folder missing", ws.core, ws.dir.file("no-such-dir"), ws.dir.file("missing-dir.log"), true},
      {"working folder empty", ws.core, "", ws.dir.file("empty-dir.log"), true},
  };
  // Each case exits 1 without output and leaves no pid file; whether the log exists shows if the
  // helper got as far as opening it. The missing binary, for example, fails only after the log was
  // made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qt::ProgramResult r = ws.spawn({c.binary, c.dir, c.log, pid_file});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(qt::path_exists(pid_file));
    EXPECT_EQ(qt::path_exists(c.log), c.log_created);
  }
  // No case may leave a core running.
  EXPECT_TRUE(processes_mentioning(ws.dir.path()).empty());
}

TEST(SpawnCore, WrongNumberOfWordsIsAUsageError) {
  Workspace ws;
  // Three words, five words and none: only exactly four are accepted, and every other count prints
  // the usage line on stderr with status 2.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {ws.core, "a", "b"}, {ws.core, "a", "b", "c", "d"}, {}}) {
    qt::ProgramResult r = ws.spawn(words);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: qorvane-helper spawn-core BINARY DIR LOGFILE PIDFILE\n");
  }
}

TEST(SpawnCore, PidFileFailureStopsTheStartedCore) {
  Workspace ws;
  struct Case {
    const char* name;
    // Distinct folder names give each case's core its own command-line token for none_mentioning.
    std::string dir_name, pid_file;
  } cases[] = {
      {"pid file is a folder", "a", ws.dir.mkdir("pid-folder")},
      {"pid file in a missing folder", "b", ws.dir.file("missing/core.pid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = ws.dir.mkdir(c.dir_name);
    ws.dir.write(c.dir_name + "/ignore-term", "");  // only SIGKILL stops this one
    std::string log = ws.dir.file(c.dir_name + ".log");
    qt::ProgramResult r = ws.spawn({ws.core, dir, log, c.pid_file});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(qt::path_exists(log));  // the core had been started
    // No untracked core is left holding the ports.
    EXPECT_TRUE(none_mentioning(dir, 500ms));
  }
}

// A pid file that cannot be written is removed only when this run created
// it: a path that was there before (a wrong PIDFILE naming a device, say)
// stays, and a device is never written to. Writes fail by structure: a file-size limit of 0 (its signal
// ignored) or a device node like /dev/full.
TEST(SpawnCore, PidFileFailureRemovesOnlyWhatThisRunCreated) {
  // ulimit -f 0 lets the helper write no bytes to a file; with SIGXFSZ ignored, the write returns
  // an error instead of killing the helper, so the helper's own failure path runs.
  const std::string no_room = "ulimit -f 0; trap '' XFSZ";
  enum class Before { nothing, file, full_device, null_device, folder };
  struct Case {
    const char* name;
    Before before;
    std::string setup;
    int status;
  } cases[] = {
      {"new pid file that cannot be written", Before::nothing, no_room, 1},
      {"earlier pid file that cannot be written", Before::file, no_room, 1},
      {"a device that refuses writes", Before::full_device, "", 1},
      {"a device that takes writes", Before::null_device, "", 1},
      {"a folder", Before::folder, "", 1},
  };
  // Counter that gives each case's runtime folder its own name.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh workspace per case, so core.pid starts from exactly the state the case sets up.
    Workspace ws;
    std::string dir = ws.dir.mkdir("runtime" + std::to_string(n++));
    std::string pid_file = ws.dir.file("core.pid");
    switch (c.before) {
      case Before::nothing:
        break;
      case Before::file:
        ws.dir.write("core.pid", "12345", 0600);
        break;
      case Before::folder:
        ws.dir.mkdir("core.pid");
        break;
      case Before::full_device:
      case Before::null_device:
        // Making a character device needs privilege; without it the case is skipped with a note
        // instead of failing. The minor number chooses between the device that refuses writes and
        // the one that takes them.
        if (::mknod(pid_file.c_str(), S_IFCHR | 0600,
                    makedev(1, c.before == Before::full_device ? 7 : 3)) != 0) {
          std::printf("skipped: cannot make a device node (%s)\n", std::strerror(errno));
          continue;
        }
        break;
    }
    struct stat before {};
    // lstat records a link or device at the path as itself; existed decides which outcome is
    // expected below.
    bool existed = ::lstat(pid_file.c_str(), &before) == 0;

    qt::ProgramResult r =
        ws.spawn_after(c.setup, {ws.core, dir, ws.dir.file("core.log"), pid_file});
    EXPECT_EQ(r.exit_code, c.status) << r.describe();
    EXPECT_EQ(r.err, "");

    struct stat after {};
    bool exists = ::lstat(pid_file.c_str(), &after) == 0;
    // If nothing was there before, the helper must remove what it created; if something was there,
    // the same inode of the same kind and mode must remain.
    if (!existed) {
      EXPECT_FALSE(exists) << "a pid file this run created and could not write is removed";
    } else if (!exists) {
      ADD_FAILURE() << "what was there before stays";
    } else {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode) << "its kind and mode stay";
    }
    if (c.before == Before::file) {
      // The earlier pid file remains but is empty: neither its old contents nor a partial new pid
      // are left.
      EXPECT_EQ(qt::read_file(pid_file), "") << "no partial pid is left behind";
    }
    // Every case here expects status 1, so each one must also leave no core running within 500 ms.
    if (c.status != 0) {
      EXPECT_TRUE(none_mentioning(dir, 500ms));
    }
  }
}

// The core may be started as root: its log and pid file are written only as
// regular files at their own names, never through a link and never into a
// FIFO (whose open would wait for a reader), a device or a folder.
TEST(SpawnCore, LogAndPidFileOnlyAsRegularFilesOfTheirOwn) {
  // Each kind is placed at either the log path or the pid file path inside DIR, and the other path
  // is left free.
  enum class Kind { link_outside, dangling_link, fifo, folder };
  struct Case {
    const char* name;
    bool pid_file;  // else the log
    Kind kind;
  } cases[] = {
      {"log linked to a file outside", false, Kind::link_outside},
      {"log linked to a missing file outside", false, Kind::dangling_link},
      {"log is a FIFO", false, Kind::fifo},
      {"log is a folder", false, Kind::folder},
      {"pid file linked to a file outside", true, Kind::link_outside},
      {"pid file linked to a missing file outside", true, Kind::dangling_link},
      {"pid file is a FIFO", true, Kind::fifo},
      {"pid file is a folder", true, Kind::folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    std::string dir = ws.dir.mkdir("runtime");
    ws.dir.mkdir("outside");
    // A file outside DIR that a link could redirect writes into; its contents and mode must stay
    // as they are.
    const std::string outside = ws.dir.write("outside/owned-by-root", "keep\n", 0600);
    // A link target that the helper must not bring into existence.
    const std::string missing = ws.dir.file("outside/new");
    const std::string log = dir + "/mihomo.log", pid_file = dir + "/.mihomo.pid";
    const std::string& target = c.pid_file ? pid_file : log;
    switch (c.kind) {
      case Kind::link_outside:
        ASSERT_EQ(::symlink(outside.c_str(), target.c_str()), 0);
        break;
      case Kind::dangling_link:
        ASSERT_EQ(::symlink(missing.c_str(), target.c_str()), 0);
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        break;
      case Kind::folder:
        ws.dir.mkdir(c.pid_file ? "runtime/.mihomo.pid" : "runtime/mihomo.log");
        break;
    }
    struct stat before {};
    // The kind, inode and mode of the planted entry are recorded to prove that the helper left it
    // in place.
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);

    auto start = Clock::now();
    qt::ProgramResult r = ws.spawn({ws.core, dir, log, pid_file});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    // Opening a FIFO for writing blocks until a reader appears, so a helper that did not refuse it
    // would run up to the 20 s limit.
    EXPECT_LT(qt::seconds_since(start), 15.0) << "a FIFO must not hold the open";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(qt::read_file(outside), "keep\n");
    EXPECT_EQ(file_mode(outside), 0600u);
    EXPECT_FALSE(qt::path_exists(missing));
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode) << "its kind and mode stay";
    // A bad pid file is found only after the core has started, so the log exists and the core must
    // be gone within 5 s.
    if (c.pid_file) {
      // The core had been started; without its pid nobody could stop it.
      EXPECT_TRUE(qt::path_exists(log));
      EXPECT_TRUE(none_mentioning(dir, 5s));
    } else {
      // A bad log stops the helper before the core is started, so there is no pid file and no
      // process.
      EXPECT_FALSE(qt::path_exists(pid_file));
      EXPECT_TRUE(processes_mentioning(dir).empty());
    }
  }
}

}  // namespace
