// Runtime files that anyone can replace, made hostile: a link to /dev/zero,
// a FIFO, a sparse file past the file's read ceiling and a folder. Each
// command answers at once with its usual message, and a writing command that
// cannot read config.yaml, custom-nodes.json or .zomra-chain.json fails
// before any write. A journal laid out with links and foreign modes is set
// aside by recovery; one it cannot yet finish stops every writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "helper/runtime_home.h"
#include "rule_data_fixture.h"
#include "runtime/files.h"
#include "support/crash_point.h"
#include "support/http_server.h"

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

// What a subscription update prints before it writes anything.
const char kUpdateRefused[] =
    "→ Fetching subscription…\n✓ Clash YAML: parsed 4 nodes\n✓ Core node check passed";

class HostileRuntimeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.env().set("QORVANE_LANG", "en");
    subscription.on("/sub", qt::ScriptedAnswer::text(qt::kSubscription));
    subscription.start();
    start = qt::folder_state(rt.home, qt::RuntimeHome::is_fixture_entry);
  }

  // The usual commands and a subscription update, which writes the node
  // lists and the chain files.
  std::vector<CommandRun> with_update(std::vector<CommandRun> commands = kCommands) const {
    commands.push_back(
        {"subscription update", {"subscription", "update", subscription.url("/sub")}, "", true});
    return commands;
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
  qt::TestServer subscription;
  qt::FolderState start;
};

Answer usual(const std::string& command) {
  if (command == "node-manager status") return {0, kStatus};
  if (command == "node-manager save") return {0, kSaved};
  if (command == "chain status") return {0, kChainStatus};
  return {0, kEnabledPrefix, true};
}

// A store that cannot be read is never taken for no own nodes: a
// subscription update would drop them from the node list.
TEST_F(HostileRuntimeFiles, CustomNodes) {
  check(
      runtime::kCustomNodesFile, runtime::kConfigReadLimit,
      [](const std::string& command, Hostile) {
        if (command.starts_with("node-manager"))
          return Answer{1, R"({"error":"Could not read the node file."})"};
        if (command == "subscription update") return Answer{1, kUpdateRefused};
        return usual(command);
      },
      with_update());
}

TEST_F(HostileRuntimeFiles, ApiSecret) {
  check(runtime::kApiSecretFile, runtime::kSmallFileReadLimit,
        [](const std::string& command, Hostile) { return usual(command); });
}

TEST_F(HostileRuntimeFiles, PidFile) {
  check(runtime::kPidFile, runtime::kSmallFileReadLimit,
        [](const std::string& command, Hostile) { return usual(command); });
}

// Chain settings that stand there unread are never taken for "off": every
// command that reads them refuses, and no writer writes.
TEST_F(HostileRuntimeFiles, ChainSettings) {
  check(
      runtime::kChainConfigFile, runtime::kConfigReadLimit,
      [](const std::string& command, Hostile) {
        if (command == "node-manager status") return usual(command);
        if (command == "subscription update") return Answer{1, kUpdateRefused};
        return Answer{1, R"({"error":"Could not read the chain config."})"};
      },
      with_update());
}

// With chain proxy on, switching it off or changing the nodes over chain
// settings that cannot be read would rewrite the flag and leave the chain
// groups in config.yaml.
TEST_F(HostileRuntimeFiles, ChainSettingsWithChainProxyOn) {
  qt::ProgramResult enabled = rt.helper({"chain", "enable", "--entry", "a", "--exit", "c"});
  ASSERT_TRUE(enabled.ok()) << enabled.describe();
  start = qt::folder_state(rt.home, qt::RuntimeHome::is_fixture_entry);
  const std::vector<CommandRun> changes = with_update({
      {"chain disable", {"chain", "disable", "--entry", "a", "--exit", "c"}, "", true},
      {"node-manager save", {"node-manager", "save"}, qt::kCustomNode, true},
  });
  check(
      runtime::kChainConfigFile, runtime::kConfigReadLimit,
      [](const std::string& command, Hostile) {
        if (command == "subscription update") return Answer{1, kUpdateRefused};
        return Answer{1, R"({"error":"Could not read the chain config."})"};
      },
      changes);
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
      [](const std::string&, Hostile) {
        return Answer{1, R"({"error":"Could not read the config."})"};
      },
      changes);
}

// A journal someone else laid out: recovery acts only on this user's real
// folders, regular files and links, through the descriptors it checked, and
// only for the files changes write (no link followed out of the folder, no
// set-id bit given back, no other file's inode re-moded); a change entry
// that fails that is set aside whole, its bytes kept under another name that
// nothing acts on again, and the command goes on. A change writes its
// journal only into this user's real folder in home.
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
    // Whether the change entry is set aside whole, and nothing else changes.
    bool set_aside = false;
    // What runs after the command and the checks, in the same home.
    std::function<void(qt::RuntimeHome& rt, const std::string& outside)> later = {};
    // The command run, and its answer when it is not the usual one.
    std::vector<std::string> words = {"node-manager", "status"};
    std::string input = {};
    std::string answer = {};
  };
  auto untouched = [](const std::string& home, const std::string& outside) {
    EXPECT_EQ(qt::read_file(home + "/custom-nodes.json"), std::optional<std::string>("mine"));
    EXPECT_FALSE(fs::is_symlink(home + "/custom-nodes.json"));
    EXPECT_EQ(qt::read_file(outside + "/secret"), std::optional<std::string>("outside"));
  };
  const std::string absent = record("custom-nodes.json", "null", "null");
  const std::string change = "/.qorvane-journal/change-x";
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
       },
       true},
      {"the record a link",
       [&](const std::string& home, const std::string& outside) {
         qt::write_file(outside + "/record", absent);
         fs::create_directories(home + "/.qorvane-journal/change-x");
         fs::create_symlink(outside + "/record", home + "/.qorvane-journal/change-x/record");
       },
       untouched, true},
      // Put back as the link that was there: nothing is followed.
      {"a backup that links an outside file",
       [&](const std::string& home, const std::string& outside) {
         fs::create_directories(home + "/.qorvane-journal/change-x");
         qt::write_file(home + "/.qorvane-journal/change-x/record",
                        record("custom-nodes.json", R"("custom-nodes.json")", "null"));
         fs::create_symlink(outside + "/secret",
                            home + "/.qorvane-journal/change-x/custom-nodes.json");
       },
       [&](const std::string& home, const std::string& outside) {
         EXPECT_EQ(fs::read_symlink(home + "/custom-nodes.json"), outside + "/secret");
         EXPECT_EQ(qt::read_file(outside + "/secret"), std::optional<std::string>("outside"));
         EXPECT_EQ(qt::file_mode(outside + "/secret"), 0600u);
         EXPECT_FALSE(fs::exists(home + "/.qorvane-journal"));
       }},
      // A link gets no mode: a mode would land on what it links.
      {"a link backup with a mode",
       [&](const std::string& home, const std::string& outside) {
         fs::create_directories(home + change);
         qt::write_file(home + change + "/record",
                        record("custom-nodes.json", R"("custom-nodes.json")", "511"));
         fs::create_symlink(outside + "/secret", home + change + "/custom-nodes.json");
       },
       [&](const std::string& home, const std::string& outside) {
         untouched(home, outside);
         EXPECT_EQ(qt::file_mode(outside + "/secret"), 0600u);
       },
       true},
      // A second name that is not the entry's current file: the backup is
      // that outside file, whose mode the record must not set.
      {"a backup that is a hard link of an outside file",
       [&](const std::string& home, const std::string& outside) {
         fs::create_directories(home + change);
         qt::write_file(home + change + "/record",
                        record("custom-nodes.json", R"("custom-nodes.json")", "511"));
         fs::create_hard_link(outside + "/secret", home + change + "/custom-nodes.json");
       },
       [&](const std::string& home, const std::string& outside) {
         untouched(home, outside);
         EXPECT_EQ(qt::file_mode(outside + "/secret"), 0600u);
       },
       true,
       // Later changes stand, also once the outside name is gone and the
       // backup would pass the rules: a set-aside record never acts again.
       [&](qt::RuntimeHome& rt, const std::string& outside) {
         const qt::FolderState aside = qt::folder_state(rt.path(".qorvane-journal"));
         qt::write_file(rt.path("custom-nodes.json"), R"({"added":[],"edited":{}})", 0600);
         qt::ProgramResult saved = rt.helper({"node-manager", "save"}, qt::kCustomNode);
         ASSERT_TRUE(saved.ok()) << saved.describe();
         fs::remove(outside + "/secret");
         for (int run = 0; run < 2; ++run) {
           qt::ProgramResult status = rt.helper({"node-manager", "status"});
           EXPECT_NE(status.out.find(R"({"name":"mine","origin":"added"})"), std::string::npos)
               << status.describe();
         }
         EXPECT_EQ(qt::state_differences(aside, qt::folder_state(rt.path(".qorvane-journal"))), "");
       }},
      // Entries name only the files that changes write.
      {"an entry through a link out of the folder",
       [&](const std::string& home, const std::string& outside) {
         fs::create_symlink(outside, home + "/lnk");
         qt::write_file(home + change + "/victim", "from the backup", 0600);
         qt::write_file(home + change + "/record", record("lnk/victim", R"("victim")", "420"));
       },
       [&](const std::string& home, const std::string& outside) {
         untouched(home, outside);
         EXPECT_FALSE(fs::exists(outside + "/victim"));
       },
       true},
      {"an entry through a link out of the folder, without a backup",
       [&](const std::string& home, const std::string& outside) {
         fs::create_symlink(outside, home + "/lnk");
         qt::write_file(outside + "/victim", "keep", 0600);
         qt::write_file(home + change + "/record", record("lnk/victim", "null", "null"));
       },
       [&](const std::string& home, const std::string& outside) {
         untouched(home, outside);
         EXPECT_EQ(qt::read_file(outside + "/victim"), std::optional<std::string>("keep"));
       },
       true},
      {"an entry no change writes",
       [&](const std::string& home, const std::string&) {
         qt::write_file(home + change + "/.api-secret", "from the backup", 0600);
         qt::write_file(home + change + "/record",
                        record(".api-secret", R"(".api-secret")", "null"));
       },
       [&](const std::string& home, const std::string& outside) {
         untouched(home, outside);
         EXPECT_NE(qt::read_file(home + "/.api-secret"),
                   std::optional<std::string>("from the backup"));
       },
       true},
      // A writer refuses a journal that leads out of the folder before it
      // writes anything: the node store's passwords never go there.
      {"the journal a link to an outside folder, for a writer",
       [&](const std::string& home, const std::string& outside) {
         qt::write_file(home + "/custom-nodes.json", R"({"added":[],"edited":{}})", 0600);
         fs::create_directories(outside + "/journal");
         fs::create_symlink(outside + "/journal", home + "/.qorvane-journal");
       },
       [&](const std::string&, const std::string& outside) {
         EXPECT_TRUE(fs::is_empty(outside + "/journal"));
         EXPECT_EQ(qt::read_file(outside + "/secret"), std::optional<std::string>("outside"));
       },
       false,
       {},
       {"node-manager", "save"},
       qt::kCustomNode,
       R"({"error":"Could not write the config file."})"},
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
      {"a providers folder gone since",
       [&](const std::string& home, const std::string&) {
         fs::remove_all(home + "/providers");
         qt::write_file(home + "/.qorvane-journal/change-x/nodes.yaml", "old nodes", 0600);
         qt::write_file(home + "/.qorvane-journal/change-x/record",
                        record("providers/nodes.yaml", R"("nodes.yaml")", "null"));
       },
       [&](const std::string& home, const std::string&) {
         EXPECT_EQ(qt::read_file(home + "/providers/nodes.yaml"),
                   std::optional<std::string>("old nodes"));
         EXPECT_EQ(qt::file_mode(home + "/providers"), 0700u);
         EXPECT_FALSE(fs::exists(home + "/.qorvane-journal"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qt::RuntimeHome rt;
    rt.env().set("QORVANE_LANG", "en");
    qt::TempDir outside;
    qt::write_file(rt.path("custom-nodes.json"), "mine", 0600);
    qt::write_file(outside.file("secret"), "outside", 0600);
    row.arrange(rt.home, outside.path());
    const qt::FolderState before = qt::folder_state(rt.home);
    qt::ProgramResult r = rt.helper(row.words, row.input);
    if (row.answer.empty()) {
      EXPECT_NE(r.exit_code, -1) << r.describe();
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.describe();
      EXPECT_EQ(r.out, row.answer + "\n");
      EXPECT_EQ(qt::state_differences(before, qt::folder_state(rt.home)), "");
    }
    if (row.set_aside) {
      // One rename: every entry of the change as it was laid out, under the
      // set-aside name; nothing else in home changes.
      const std::string from = ".qorvane-journal/change-x";
      const std::string to = ".qorvane-journal/set-aside-change-x";
      qt::FolderState expected;
      for (const auto& [path, entry] : before) {
        const bool moved = path == from || path.starts_with(from + "/");
        expected[moved ? to + path.substr(from.size()) : path] = entry;
      }
      EXPECT_EQ(qt::state_differences(expected, qt::folder_state(rt.home)), "");
    }
    row.expect(rt.home, outside.path());
    if (row.later) row.later(rt, outside.path());
  }
}

// A record recovery trusts but cannot finish now: its change folder's lock
// is held by some other program, or a put-back fails (a folder with
// something in it where a file that was absent goes back). It stays, and
// every writer refuses before it writes, naming it; readers go on. Once the
// obstacle goes, the next writer puts the old files back before it writes,
// and nothing written after that is undone.
TEST(HostileJournal, ARecordThatCannotYetGoBackStopsEveryWriter) {
  const std::string old_store = R"({"added":[],"edited":{}})";
  const std::string half_store =
      R"({"added":[{"name":"half","type":"ss","server":"127.0.0.1","port":2002,)"
      R"("cipher":"aes-128-gcm","password":"p"}],"edited":{}})";
  struct Row {
    const char* name;
    // Lays out what stands in the way; gives what takes it away.
    std::function<std::function<void()>(const std::string& home, const std::string& change)>
        obstacle;
  };
  const Row rows[] = {
      {"its change folder locked",
       [](const std::string&, const std::string& change) -> std::function<void()> {
         const int fd = ::open(change.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         return [fd] { ::close(fd); };
       }},
      {"a put-back that fails",
       [](const std::string& home, const std::string&) -> std::function<void()> {
         qt::write_file(home + "/.config.yaml.notun/kept", "in the way", 0600);
         return [home] { fs::remove_all(home + "/.config.yaml.notun"); };
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qt::RuntimeHome rt;
    rt.env().set("QORVANE_LANG", "en");
    qt::RuleSource rules;
    rules.serve_all();
    rt.env().set("CURL_CA_BUNDLE", rules.ca_file);
    rt.env().set("GEODATA_BASE", rules.base());
    // The update's lock file stays once made.
    qt::write_file(rt.path(runtime::kGeodataLockFile), "", 0600);
    // A node save killed half way: the store half written, .config.yaml.notun
    // absent before.
    const std::string change = rt.path(".qorvane-journal/change-x");
    qt::write_file(rt.path("custom-nodes.json"), half_store, 0600);
    qt::write_file(change + "/custom-nodes.json", old_store, 0600);
    qt::write_file(change + "/record",
                   R"({"change":"x","files":[)"
                   R"({"path":".config.yaml.notun","backup":null,"mode":null,"digest":"x"},)"
                   R"({"path":"custom-nodes.json","backup":"custom-nodes.json","mode":384,)"
                   R"("digest":"x"}]})");
    const std::function<void()> clear = row.obstacle(rt.home, change);

    // A reader goes on; its recovery puts back what it can.
    qt::ProgramResult read = rt.helper({"chain", "status"});
    EXPECT_TRUE(read.ok()) << read.describe();
    const std::string refusal = format_text(
        "A configuration change that was cut short could not yet be put back ({}). "
        "Please try again later.",
        {change});
    struct Writer {
      std::string what;
      std::function<qt::ProgramResult()> run;
      std::string out;
    };
    const std::vector<Writer> writers = {
        {"node-manager save",
         [&] {
           return rt.helper({"node-manager", "save"}, qt::kCustomNode);
         },
         R"({"error":")" + refusal + "\"}"},
        {"chain enable",
         [&] {
           return rt.helper({"chain", "enable", "--entry", "a", "--exit", "c"});
         },
         R"({"error":")" + refusal + "\"}"},
        {"geodata",
         [&] {
           return rt.helper({"geodata", "--files", "geoip.dat"});
         },
         "Downloading geoip.dat…\n" + refusal},
        {"mihomoctl.sh start", [&] { return rt.script("mihomoctl.sh", {"start"}); },
         "✗ " + refusal},
        {"tun.sh on", [&] { return rt.script("tun.sh", {"on"}); }, "✗ " + refusal},
    };
    const qt::FolderState before = qt::folder_state(rt.home);
    for (const Writer& writer : writers) {
      SCOPED_TRACE(writer.what);
      qt::ProgramResult r = writer.run();
      EXPECT_EQ(r.exit_code, 1) << r.describe();
      EXPECT_EQ(r.out, writer.out + "\n");
      EXPECT_EQ(qt::state_differences(before, qt::folder_state(rt.home)), "");
    }

    clear();
    qt::ProgramResult saved = rt.helper({"node-manager", "save"}, qt::kCustomNode);
    ASSERT_TRUE(saved.ok()) << saved.describe();
    EXPECT_FALSE(fs::exists(rt.path(".qorvane-journal")));
    EXPECT_FALSE(fs::exists(rt.path(".config.yaml.notun")));
    for (int run = 0; run < 2; ++run) {
      qt::ProgramResult status = rt.helper({"node-manager", "status"});
      EXPECT_NE(status.out.find(R"("name":"mine")"), std::string::npos) << status.describe();
      EXPECT_EQ(status.out.find(R"("name":"half")"), std::string::npos) << status.describe();
    }
  }
}

// An installed rule-data file that cannot be read: the check offers it
// again, an update of another file stops before it copies it, and an update
// of the file itself replaces it.
TEST_F(HostileRuntimeFiles, RuleData) {
  qt::RuleSource source;
  source.serve_all();
  rt.env().set("CURL_CA_BUNDLE", source.ca_file);
  rt.env().set("GEODATA_BASE", source.base());
  // The update's lock file stays once made.
  qt::write_file(rt.path(runtime::kGeodataLockFile), "", 0600);
  start = qt::folder_state(rt.home, qt::RuntimeHome::is_fixture_entry);
  const std::vector<CommandRun> commands = {
      {"geodata --check", {"geodata", "--check"}, "", false},
      {"geodata of another file", {"geodata", "--files", "geosite.dat"}, "", true},
      {"geodata of the file", {"geodata", "--files", "geoip.dat"}, "", true},
  };
  check(
      "geoip.dat", kRuleFileCeiling,
      [](const std::string& command, Hostile kind) {
        if (command == "geodata --check")
          return Answer{0, R"({"geoip.dat":{"available":true,"modified":)", true};
        // geoip.dat comes first: it is copied before geosite.dat is fetched.
        if (command == "geodata of another file") return Answer{1, "Could not read the rule data."};
        if (kind == Hostile::folder)
          return Answer{1, "Downloading geoip.dat…\nCould not back up the rule data."};
        return Answer{
            0,
            "Downloading geoip.dat…\nGeoIP updated. The new rule data loads next time the "
            "proxy starts."};
      },
      commands);
}

}  // namespace
}  // namespace qorvane
