// Runtime files that anyone can replace, made hostile: a link to /dev/zero,
// a FIFO, a sparse file past the file's read ceiling and a folder. Each
// command answers at once with its usual message, and a writing command that
// cannot read config.yaml or custom-nodes.json fails before any write. A
// journal laid out with links and foreign modes is left alone by recovery.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/runtime_home.h"
#include "runtime/files.h"
#include "support/crash_point.h"

namespace qorvane {
namespace {

namespace fs = std::filesystem;
namespace qt = qorvane::testing;

enum class Hostile { device_link, fifo, oversized, folder };
constexpr Hostile kHostile[] = {Hostile::device_link, Hostile::fifo, Hostile::oversized,
                                Hostile::folder};

const char* hostile_name(Hostile kind) {
  switch (kind) {
    case Hostile::device_link:
      return "link to /dev/zero";
    case Hostile::fifo:
      return "FIFO";
    case Hostile::oversized:
      return "past its ceiling";
    case Hostile::folder:
      return "folder";
  }
  return "";
}

// Nothing is written for the oversized file: it is sparse.
void make_hostile(const std::string& path, Hostile kind, size_t ceiling) {
  fs::remove_all(path);
  switch (kind) {
    case Hostile::device_link:
      fs::create_symlink("/dev/zero", path);
      break;
    case Hostile::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Hostile::oversized:
      qt::write_file(path, "", 0600);
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(ceiling) + 1), 0);
      break;
    case Hostile::folder:
      fs::create_directories(path + "/inside");
      break;
  }
}


struct CommandRun {
  std::string what;
  std::vector<std::string> words;
  std::string input;
  bool writes;
};
const std::vector<CommandRun> kCommands = {
    {"node-manager status", {"node-manager", "status"}, "", false},
    {"node-manager save", {"node-manager", "save"}, qt::kCustomNode, true},
    {"chain status", {"chain", "status"}, "", false},
    {"chain enable", {"chain", "enable", "--entry", "a", "--exit", "c"}, "", true},
};

// What the folder's usual contents make each command answer.
const char kStatus[] =
    R"({"nodes":[{"name":"a","origin":"subscription"},{"name":"b","origin":"subscription"},)"
    R"({"name":"c","origin":"subscription"},{"name":"d","origin":"subscription"}]})";
const char kSaved[] = R"({"name":"mine","applied":false})";
const char kChainStatus[] = R"({"enabled":false,"entry":"","exit":"","names":["a","b","c"]})";
const char kEnabledPrefix[] = R"({"enabled":true,"entry":"a","exit":"c",)";

// One command's answer: its exit status and output line (a prefix for a
// successful chain enable, whose output names the original groups).
struct Answer {
  int status;
  std::string out;
  bool prefix = false;
};

class HostileRuntimeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.env().set("QORVANE_LANG", "en");
    start = qt::folder_state(rt.home, qt::RuntimeHome::is_fixture_entry);
  }

  // Every hostile kind of `file`, each command on it; `answer` says what
  // each command answers for a kind.
  void check(const std::string& file, size_t ceiling,
             const std::function<Answer(const std::string& command, Hostile)>& answer,
             const std::vector<CommandRun>& commands = kCommands) {
    const std::string path = rt.path(file);
    for (Hostile kind : kHostile) {
      for (const CommandRun& run : commands) {
        SCOPED_TRACE(file + " as a " + hostile_name(kind) + ", " + run.what);
        fs::remove_all(path);
        qt::restore_folder_state(rt.home, start, qt::RuntimeHome::is_fixture_entry);
        make_hostile(path, kind, ceiling);
        const qt::FolderState before = qt::folder_state(rt.home);

        const auto started = std::chrono::steady_clock::now();
        qt::ProgramResult r = rt.helper(run.words, run.input);
        // The old reads hung or ran out of memory; the commands' own
        // limits are a minute.
        EXPECT_LT(qt::seconds_since(started), 20.0) << r.describe();
        const Answer expected = answer(run.what, kind);
        EXPECT_EQ(r.exit_code, expected.status) << r.describe();
        if (expected.prefix) {
          EXPECT_EQ(r.out.rfind(expected.out, 0), 0u) << r.out;
        } else {
          EXPECT_EQ(r.out, expected.out + "\n");
        }
        // A read or a refused write leaves everything as it was.
        if (!run.writes || expected.status != 0) {
          EXPECT_EQ(qt::state_differences(before, qt::folder_state(rt.home)), "");
        }
      }
    }
    fs::remove_all(path);
  }

  qt::RuntimeHome rt;
  qt::FolderState start;
};

Answer usual(const std::string& command) {
  if (command == "node-manager status") return {0, kStatus};
  if (command == "node-manager save") return {0, kSaved};
  if (command == "chain status") return {0, kChainStatus};
  return {0, kEnabledPrefix, true};
}

TEST_F(HostileRuntimeFiles, CustomNodes) {
  check(runtime::kCustomNodesFile, runtime::kConfigReadLimit,
        [](const std::string& command, Hostile) {
          if (command.starts_with("node-manager"))
            return Answer{1, R"({"error":"Could not read the node file."})"};
          return usual(command);
        });
}

TEST_F(HostileRuntimeFiles, ApiSecret) {
  check(runtime::kApiSecretFile, runtime::kSmallFileReadLimit,
        [](const std::string& command, Hostile) { return usual(command); });
}

TEST_F(HostileRuntimeFiles, PidFile) {
  check(runtime::kPidFile, runtime::kSmallFileReadLimit,
        [](const std::string& command, Hostile) { return usual(command); });
}

// chain enable replaces the settings file; a folder there cannot be replaced.
TEST_F(HostileRuntimeFiles, ChainSettings) {
  check(runtime::kChainConfigFile, runtime::kConfigReadLimit,
        [](const std::string& command, Hostile kind) {
          if (command == "chain enable" && kind == Hostile::folder)
            return Answer{1, R"({"error":"Could not write the config file."})"};
          return usual(command);
        });
}

TEST_F(HostileRuntimeFiles, Config) {
  check(runtime::kConfigFile, runtime::kConfigReadLimit, [](const std::string& command, Hostile) {
    if (command == "chain enable") return Answer{1, R"({"error":"Could not read the config."})"};
    return usual(command);
  });
}

// With chain proxy on, every node change and the chain's own switch read
// config.yaml: one they cannot read is never taken for an empty one.
TEST_F(HostileRuntimeFiles, ConfigWithChainProxyOn) {
  qt::ProgramResult saved = rt.helper({"node-manager", "save"}, qt::kCustomNode);
  ASSERT_TRUE(saved.ok()) << saved.describe();
  qt::ProgramResult enabled = rt.helper({"chain", "enable", "--entry", "a", "--exit", "mine"});
  ASSERT_TRUE(enabled.ok()) << enabled.describe();
  start = qt::folder_state(rt.home, qt::RuntimeHome::is_fixture_entry);
  const std::string other = R"({"name":"other","type":"ss","server":"127.0.0.1","port":2002,)"
                            R"("cipher":"aes-128-gcm","password":"p"})";
  const std::vector<CommandRun> changes = {
      {"node-manager save", {"node-manager", "save"}, other, true},
      {"node-manager delete", {"node-manager", "delete", "--name", "mine"}, "", true},
      {"chain disable", {"chain", "disable", "--entry", "a", "--exit", "mine"}, "", true},
      {"chain enable", {"chain", "enable", "--entry", "b", "--exit", "c"}, "", true},
  };
  check(
      runtime::kConfigFile, runtime::kConfigReadLimit,
      [](const std::string&, Hostile) { return Answer{1, R"({"error":"Could not read the config."})"}; },
      changes);
}

// A journal someone else laid out: recovery acts only on this user's real
// folders and regular files (no link followed out of the folder, no set-id
// bit given back); whatever fails that is left alone and the command goes on.
TEST(HostileJournal, RecoveryTrustsNoLinkAndNoModeBeyondPermissions) {
  auto record = [](const std::string& path, const std::string& backup, const std::string& mode) {
    return R"({"change":"x","files":[{"path":")" + path + R"(","backup":)" + backup +
           R"(,"mode":)" + mode + R"(,"digest":"x"}]})";
  };
  struct Row {
    const char* name;
    // Lays out the journal in home, with outside a folder out of it.
    std::function<void(const std::string& home, const std::string& outside)> arrange;
    std::function<void(const std::string& home, const std::string& outside)> expect;
  };
  auto untouched = [](const std::string& home, const std::string& outside) {
    EXPECT_EQ(qt::read_file(home + "/custom-nodes.json"), std::optional<std::string>("mine"));
    EXPECT_FALSE(fs::is_symlink(home + "/custom-nodes.json"));
    EXPECT_EQ(qt::read_file(outside + "/secret"), std::optional<std::string>("outside"));
  };
  const std::string absent = record("custom-nodes.json", "null", "null");
  const Row rows[] = {
      {"the journal a link to an outside folder",
       [&](const std::string& home, const std::string& outside) {
         qt::write_file(outside + "/change-x/record", absent);
         fs::create_symlink(outside, home + "/.qorvane-journal");
       },
       [&](const std::string& home, const std::string& outside) {
         untouched(home, outside);
         EXPECT_TRUE(fs::exists(outside + "/change-x/record"));
       }},
      {"a change folder a link",
       [&](const std::string& home, const std::string& outside) {
         qt::write_file(outside + "/change-x/record", absent);
         fs::create_directories(home + "/.qorvane-journal");
         fs::create_symlink(outside + "/change-x", home + "/.qorvane-journal/change-x");
       },
       [&](const std::string& home, const std::string& outside) {
         untouched(home, outside);
         EXPECT_TRUE(fs::exists(outside + "/change-x/record"));
       }},
      {"the record a link",
       [&](const std::string& home, const std::string& outside) {
         qt::write_file(outside + "/record", absent);
         fs::create_directories(home + "/.qorvane-journal/change-x");
         fs::create_symlink(outside + "/record", home + "/.qorvane-journal/change-x/record");
       },
       untouched},
      {"a backup that links an outside file",
       [&](const std::string& home, const std::string& outside) {
         fs::create_directories(home + "/.qorvane-journal/change-x");
         qt::write_file(home + "/.qorvane-journal/change-x/record",
                        record("custom-nodes.json", R"("custom-nodes.json")", "null"));
         fs::create_symlink(outside + "/secret", home + "/.qorvane-journal/change-x/custom-nodes.json");
       },
       untouched},
      {"a mode with set-id and sticky bits",
       [&](const std::string& home, const std::string&) {
         qt::write_file(home + "/.qorvane-journal/change-x/custom-nodes.json", "old", 0600);
         qt::write_file(home + "/.qorvane-journal/change-x/record",
                        record("custom-nodes.json", R"("custom-nodes.json")", "3583"));
       },
       [&](const std::string& home, const std::string&) {
         EXPECT_EQ(qt::read_file(home + "/custom-nodes.json"), std::optional<std::string>("old"));
         EXPECT_EQ(qt::file_mode(home + "/custom-nodes.json"), 0777u);
         EXPECT_FALSE(fs::exists(home + "/.qorvane-journal"));
       }},
      {"a providers folder the user made a link",
       [&](const std::string& home, const std::string& outside) {
         fs::create_directories(outside + "/providers");
         fs::rename(home + "/providers/nodes.yaml", outside + "/providers/nodes.yaml");
         fs::remove_all(home + "/providers");
         fs::create_symlink(outside + "/providers", home + "/providers");
         qt::write_file(home + "/.qorvane-journal/change-x/nodes.yaml", "old nodes", 0600);
         qt::write_file(home + "/.qorvane-journal/change-x/record",
                        record("providers/nodes.yaml", R"("nodes.yaml")", "null"));
       },
       [&](const std::string& home, const std::string& outside) {
         EXPECT_EQ(qt::read_file(outside + "/providers/nodes.yaml"),
                   std::optional<std::string>("old nodes"));
         EXPECT_FALSE(fs::exists(home + "/.qorvane-journal"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qt::RuntimeHome rt;
    qt::TempDir outside;
    qt::write_file(rt.path("custom-nodes.json"), "mine", 0600);
    qt::write_file(outside.file("secret"), "outside", 0600);
    row.arrange(rt.home, outside.path());
    qt::ProgramResult r = rt.helper({"node-manager", "status"});
    EXPECT_NE(r.exit_code, -1) << r.describe();
    row.expect(rt.home, outside.path());
  }
}

}  // namespace
}  // namespace qorvane
