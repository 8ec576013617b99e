// The routing save killed at each of its renames: the recovery that the
// application runs at start-up and before its next save finds the whole old
// or the whole new set of files, and the save tried again works.
#include <gtest/gtest.h>

#include <sstream>

#include "runtime/journal.h"
#include "runtime/transaction.h"
#include "support/crash_point.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

namespace qt = qorvane::testing;

// A node whose password is the placeholder, as a subscription may bring.
const char* kConfig =
    "mixed-port: 7890\n"
    "secret: __API_SECRET__\n"
    "proxies:\n"
    "  - {name: n0, type: trojan, server: 127.0.0.1, port: 1, password: __API_SECRET__}\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.com,DIRECT\n"
    "  - MATCH,PROXY\n";
const char* kNoTun =
    "secret: __API_SECRET__\n"
    "tun:\n"
    "  enable: false\n"
    "rules:\n"
    "  - MATCH,DIRECT\n";

TEST(RoutingSaveCrashPoints, EveryKillPointEndsWholeOldOrWholeNew) {
  qt::TempDir dir;
  qt::TempDir tmp;
  // Recovery also sweeps the system's temporary folder: this test's own.
  qt::EnvOverride env({{"TMPDIR", tmp.path()}});
  dir.write("config.yaml", kConfig, 0644);
  dir.write(".config.yaml.notun", kNoTun, 0600);
  dir.write(".api-secret", "s3cret\n", 0600);
  dir.write(".run-config.yaml", "old run copy\n", 0600);
  const qt::FolderState start = qt::folder_state(dir.path());

  qt::CrashPointChange save;
  save.prepare = [&] { qt::restore_folder_state(dir.path(), start); };
  save.killed = [&](int n) { return qt::run_killed_at_rename(QORVANE_ROUTING_SAVE, {dir.path()}, n); };
  save.whole = [&] { return qt::run_program(QORVANE_ROUTING_SAVE, {dir.path()}); };
  save.later = [&] { runtime::recover_runtime_folder(dir.path()); };
  save.state = [&] {
    qt::FolderState state = qt::folder_state(dir.path());
    for (const auto& [name, entry] : qt::folder_state(tmp.path())) state["$TMPDIR/" + name] = entry;
    return state;
  };
  // The record and four files.
  EXPECT_GE(qt::expect_every_crash_point_recovers(save), 5);

  // The run copy has the secret on its secret line only; the node keeps the placeholder.
  const std::string run = dir.read(".run-config.yaml").value_or("");
  std::istringstream lines(run);
  int placeholders = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("s3cret") != std::string::npos) {
      EXPECT_EQ(line, "secret: s3cret");
    }
    if (line.find("__API_SECRET__") != std::string::npos) ++placeholders;
  }
  EXPECT_NE(run.find("secret: s3cret\n"), std::string::npos) << run;
  EXPECT_EQ(placeholders, 1) << run;
}

}  // namespace
}  // namespace qorvane::ui
