/*
 * Drives RoutingStore over a temporary runtime folder, with fake closures in place of the core:
 * one checks a config file, one applies the run copy, and one reports whether the core is running.
 * The fixture records what each closure saw, so the tests can check the order of a save. That
 * order is: refuse while another writer or an unfinished record blocks the folder; parse and
 * compare the current file; have a secret-filled copy checked; write the four files; and apply
 * only when the core runs. Failures before the first write must leave every file untouched.
 * Failures after it must put the files, and the running rules, back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "QorvaneUI/RoutingRules/RoutingStore.h"
#include "QorvaneUI/ui_language.h"
#include "base/text.h"
#include "runtime/journal.h"
#include "runtime/writer_lock.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using testing::Lang;
using testing::TempDir;
using testing::UseLanguage;

// The global mode and the commented rule let the tests see that a save switches the mode to rule,
// and that the backup keeps the old text byte for byte.
const char* kConfig =
    "mixed-port: 7890\n"
    "secret: __API_SECRET__\n"
    "mode: global\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.com,DIRECT # mine\n"
    "  - MATCH,PROXY\n"
    "dns:\n"
    "  enable: true\n";
// A variant with its own rules; a save rewrites its rules and mode but must keep its tun block and
// placeholder secret.
const char* kNoTun =
    "secret: __API_SECRET__\n"
    "tun:\n"
    "  enable: false\n"
    "rules:\n"
    "  - GEOSITE,cn,DIRECT\n"
    "  - MATCH,DIRECT\n";

// 36 upper-case characters of a version 4 UUID.
bool isUuidText(const std::string& text) {
  // Layout 8-4-4-4-12: 36 characters with dashes at 8, 13, 18 and 23, and only upper-case hex
  // digits elsewhere.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Index 14 is the first digit of the third group (the version, which must be 4). Index 19 is the
  // first digit of the fourth group, which must be 8, 9, A or B.
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

// The four files a save writes, in write order.
const char* const kFiles[] = {"config.yaml", ".run-config.yaml", ".zomra-rules-backup.yaml",
                              ".config.yaml.notun"};

// A runtime folder, the store over it with fake closures, and what they saw.
class StoreTest : public ::testing::Test {
 protected:
  // The secret has surrounding spaces and a newline, and the run copy is expected to hold just
  // s3cret, so the store trims it. The old run copy and backup are plain text, so a test can tell
  // whether they were replaced or put back.
  void SetUp() override {
    dir.write("config.yaml", kConfig, 0644);
    dir.write(".api-secret", "  s3cret\n");
    dir.write(".run-config.yaml", "old run config");
    dir.write(".zomra-rules-backup.yaml", "old backup");
  }

  // Each call builds a new store over the same folder. The closures capture this, so the store
  // must not outlive the fixture.
  RoutingStore store() {
    return RoutingStore(
        dir.path(),
        [this](const std::string& file) -> RoutingResult<void> {
          validated.push_back(file);
          // The file is read while the check runs, since no temporary copy may remain afterwards.
          // substr drops the folder path and its slash to get a name relative to dir.
          validatedText = dir.read(file.substr(dir.path().size() + 1)).value_or("<missing>");
          if (onValidate) return onValidate(file);
          return {};
        },
        [this](const std::string& file, const RoutingState& state) -> RoutingResult<void> {
          applied.emplace_back(file, state);
          appliedRunConfig.push_back(dir.read(".run-config.yaml").value_or("<missing>"));
          // Results are used in order, one per apply, and an empty list means success. When a
          // first apply fails, the store's restoring apply takes the second entry.
          if (applyResults.empty()) return {};
          RoutingResult<void> r = applyResults.front();
          applyResults.erase(applyResults.begin());
          return r;
        },
        [this] {
          // onRunning runs whenever the store asks whether the core is running.
          if (onRunning) onRunning();
          return running;
        });
  }

  // Every file of the folder with its content.
  std::map<std::string, std::string> files() const { return testing::folder_snapshot(dir.path()); }

  // No temporary copy is left behind.
  void expectNoTemporary() const {
    for (const auto& [name, content] : files())
      EXPECT_EQ(name.find(".zomra-validate-"), std::string::npos) << name;
  }

  // The rules differ from kConfig's, so every save has something to write.
  static RoutingState newState() {
    RoutingState s;
    s.chinaDirect = true;
    s.fallback = "DIRECT";
    s.entries.push_back(RoutingEntry{"DOMAIN,www.example.com,REJECT", std::nullopt});
    return s;
  }

  TempDir dir;
  bool running = false;
  std::function<void()> onRunning;
  std::function<RoutingResult<void>(const std::string&)> onValidate;
  std::vector<RoutingResult<void>> applyResults;
  std::vector<std::string> validated;
  // Only the last checked copy is kept.
  std::string validatedText;
  std::vector<std::pair<std::string, RoutingState>> applied;
  // The run copy's text at each apply, so a test can see what the core was pointed at during a
  // restore.
  std::vector<std::string> appliedRunConfig;
};

TEST_F(StoreTest, SaveWithTheCoreStoppedWritesThreeFilesAndAppliesNothing) {
  RoutingStore s = store();
  auto loaded = s.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  auto saved = s.save(newState(), loaded->source);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_FALSE(saved->applied);
  EXPECT_TRUE(applied.empty());

  // The loaded document rendered with the new state is the exact text expected, so any further
  // rewrite by save would show up here.
  std::string expected = loaded->render(newState());
  EXPECT_EQ(saved->text, expected);
  EXPECT_NE(expected.find("mode: rule\n"), std::string::npos);
  EXPECT_EQ(*dir.read("config.yaml"), expected);
  std::string run = expected;
  // 14 is the length of __API_SECRET__; kConfig has one secret line, so replacing the first
  // occurrence builds the whole run copy.
  run.replace(run.find("__API_SECRET__"), 14, "s3cret");
  EXPECT_EQ(*dir.read(".run-config.yaml"), run);
  // The backup is the previous config.yaml, unchanged.
  EXPECT_EQ(*dir.read(".zomra-rules-backup.yaml"), kConfig);
  // No variant is created when there was none.
  EXPECT_FALSE(dir.exists(".config.yaml.notun"));
  // All three files end with mode 0600, even though config.yaml was written as 0644.
  for (const char* name : {"config.yaml", ".run-config.yaml", ".zomra-rules-backup.yaml"})
    EXPECT_EQ(testing::file_mode(dir.file(name)), 0600u) << name;

  // The core checked a copy with the secret filled in, named with an upper-case UUID.
  ASSERT_EQ(validated.size(), 1u);
  const std::string head = dir.file(".zomra-validate-");
  ASSERT_EQ(validated[0].rfind(head, 0), 0u) << validated[0];
  // The name is the folder prefix, then 36 UUID characters, then 5 for ".yaml".
  ASSERT_EQ(validated[0].size(), head.size() + 36 + 5) << validated[0];
  EXPECT_TRUE(isUuidText(validated[0].substr(head.size(), 36))) << validated[0];
  EXPECT_EQ(validated[0].substr(head.size() + 36), ".yaml");
  // The checked copy is identical to the run copy.
  EXPECT_EQ(validatedText, run);
  expectNoTemporary();

  // The backup offers the previous rules.
  EXPECT_EQ(s.backupURL(), dir.file(".zomra-rules-backup.yaml"));
  auto backup = s.loadBackup();
  ASSERT_TRUE(backup.ok());
  // loadBackup reads the backup back into the state from before the save.
  EXPECT_EQ(*backup, loaded->state);
}

TEST_F(StoreTest, SaveWithTheCoreRunningAppliesTheRunConfigAndRewritesNoTun) {
  dir.write(".config.yaml.notun", kNoTun);
  running = true;
  RoutingStore s = store();
  // kConfig is exactly what is on disk, so it serves as the loaded source without a load.
  auto saved = s.save(newState(), kConfig);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_TRUE(saved->applied);
  ASSERT_EQ(applied.size(), 1u);
  // The apply is given the run copy's path after the run copy was written, as appliedRunConfig
  // shows with the real secret.
  EXPECT_EQ(applied[0].first, dir.file(".run-config.yaml"));
  EXPECT_EQ(applied[0].second, newState());
  EXPECT_NE(appliedRunConfig[0].find("secret: s3cret"), std::string::npos);

  // Only the rules and the mode of the variant change, and its secret stays a placeholder.
  auto notun = parseRoutingDocument(kNoTun);
  ASSERT_TRUE(notun.ok());
  // The variant is expected to be rendered by the same parser and renderer as config.yaml.
  EXPECT_EQ(*dir.read(".config.yaml.notun"), notun->render(newState()));
  EXPECT_NE(dir.read(".config.yaml.notun")->find("secret: __API_SECRET__\ntun:\n  enable: false\n"),
            std::string::npos);
  EXPECT_EQ(testing::file_mode(dir.file(".config.yaml.notun")), 0600u);
}

// Whether .api-secret is missing or trims to nothing, the checked copy and the run copy must keep
// the placeholder.
TEST_F(StoreTest, MissingOrEmptySecretKeepsThePlaceholder) {
  for (bool missing : {true, false}) {
    TempDir other;
    other.write("config.yaml", kConfig);
    if (!missing) other.write(".api-secret", " \n");
    RoutingStore s(
        other.path(),
        [&](const std::string& file) -> RoutingResult<void> {
          EXPECT_NE(other.read(file.substr(other.path().size() + 1))->find("__API_SECRET__"),
                    std::string::npos);
          return {};
        },
        [](const std::string&, const RoutingState&) -> RoutingResult<void> { return {}; },
        [] { return false; });
    ASSERT_TRUE(s.save(newState(), kConfig).ok());
    EXPECT_NE(other.read(".run-config.yaml")->find("secret: __API_SECRET__"), std::string::npos);
  }
}

TEST_F(StoreTest, ChangedElsewhereFailsBeforeTheCheck) {
  UseLanguage english(Lang::en);
  auto before = files();
  // One trailing comment is enough to count as a change, so the comparison is on exact text. The
  // save stops before the check and writes nothing.
  auto saved = store().save(newState(), std::string(kConfig) + "# edited\n");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message,
            "The config was changed elsewhere. Close and reopen Routing Rules, then try again.");
  EXPECT_TRUE(validated.empty());
  EXPECT_EQ(files(), before);

  // A file that no longer parses fails with the parser's message instead.
  dir.write("config.yaml", "rules: []\n");
  // The source differs here too, yet the parse error is what comes back, so the file is parsed
  // before it is compared.
  auto broken = store().save(newState(), kConfig);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(
      broken.error().message,
      "This config's rule format can't be edited visually. Use a line-by-line list under rules.");
}

TEST_F(StoreTest, FailuresBeforeTheFirstWriteChangeNothing) {
  UseLanguage chinese(Lang::zh);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;  // the start of the error text
    // Most cases leave config.yaml as kConfig; the changed-during-check case expects the other
    // program's edit to remain.
    std::string configAfter = kConfig;
  };
  const Case cases[] = {
      {"core check fails",
       [&] {
         onValidate = [](const std::string&) -> RoutingResult<void> {
           return fail(RoutingError{"bad rule"});
         };
       },
       "bad rule"},
      {"changed during the check",
       [&] {
         onValidate = [&](const std::string&) -> RoutingResult<void> {
           dir.write("config.yaml", std::string(kConfig) + "# another program\n");
           return {};
         };
       },
       "校验期间配置发生了变化，本次修改未保存。请重新打开设置。",
       std::string(kConfig) + "# another program\n"},
      {"variant does not parse", [&] { dir.write(".config.yaml.notun", "rules:\n  - {a: b}\n"); },
       "此配置使用了高级 YAML 写法"},
      {"variant is a folder", [&] { dir.mkdir(".config.yaml.notun/x"); }, "无法读取文件 "},
      {"snapshot cannot read",
       [&] {
         // A folder in place of the run copy makes reading the old run copy fail.
         std::remove(dir.file(".run-config.yaml").c_str());
         dir.mkdir(".run-config.yaml/x");
       },
       "无法读取文件 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so SetUp restores the starting files. Earlier cases may have
    // left folders at the variant or run copy, which plain writes could not replace, so those
    // paths are removed first.
    SetUp();
    onValidate = nullptr;
    std::filesystem::remove_all(dir.file(".config.yaml.notun"));
    std::filesystem::remove_all(dir.file(".run-config.yaml"));
    dir.write(".run-config.yaml", "old run config");
    c.arrange();
    auto before = files();
    // folder_snapshot prefixes file contents with "file:", and marks folders as "dir" (see below).
    before["config.yaml"] = "file:" + c.configAfter;
    auto saved = store().save(newState(), kConfig);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message.rfind(c.message, 0), 0u) << saved.error().message;
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(applied.empty());
  }
}

// Another change of the folder holds its writer lock: the save waits up to
// its limit (the window's fallback on the GUI thread tries once), then fails
// before reading, checking or writing anything.
TEST_F(StoreTest, AnotherChangeInProgressFailsPastTheWait) {
  // The lock is held for the whole test, so every save below finds it taken.
  auto held = runtime::WriterLock::take(dir.path(), runtime::kTryOnce);
  ASSERT_TRUE(held.ok());
  auto before = files();
  for (auto [lang, message] :
       {std::pair{Lang::en, "Another configuration change is in progress. Please try again later."},
        std::pair{Lang::zh, "另一项配置修改仍在进行，请稍后再试。"}}) {
    UseLanguage language(lang);
    for (auto wait : {std::chrono::milliseconds(300), runtime::kTryOnce}) {
      const auto start = std::chrono::steady_clock::now();
      auto saved = store().save(newState(), kConfig, wait);
      // Each save must have waited at least its limit before giving up.
      EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().message, message);
    }
  }
  // Neither language nor wait reached the check or changed a file.
  EXPECT_TRUE(validated.empty());
  EXPECT_EQ(files(), before);
}

// For each of the four files in turn, a non-empty folder takes the file's place just before the
// writes. That write fails, and restoring that path fails too.
TEST_F(StoreTest, AFolderWhereAFileGoesRollsBackTheOthers) {
  UseLanguage english(Lang::en);
  for (size_t broken = 0; broken < 4; ++broken) {
    SCOPED_TRACE(kFiles[broken]);
    TempDir fresh;
    fresh.write("config.yaml", kConfig);
    fresh.write(".api-secret", "s3cret");
    // With no old run copy, putting it back means removing it.
    fresh.write(".zomra-rules-backup.yaml", "old backup");  // .run-config.yaml is absent
    fresh.write(".config.yaml.notun", kNoTun);
    auto before = testing::folder_snapshot(fresh.path());
    const std::string target = fresh.file(kFiles[broken]);
    // After the snapshot and before the first write, a non-empty folder takes the file's place.
    bool first = true;
    RoutingStore s(
        fresh.path(), [](const std::string&) -> RoutingResult<void> { return {}; },
        [](const std::string&, const RoutingState&) -> RoutingResult<void> { return {}; },
        [&] {
          // Only the first save is sabotaged; later calls report a running core, and apply
          // succeeds.
          if (first) {
            std::filesystem::remove(target);
            fresh.mkdir(std::string(kFiles[broken]) + "/kept");
          }
          first = false;
          return true;
        });
    auto saved = s.save(newState(), kConfig);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message.rfind(std::string("Save failed and these could not be restored "
                                                      "automatically: ") +
                                              kFiles[broken] +
                                              ". Reload the original config.\nCould not write "
                                              "the file " +
                                              target + ": ",
                                          0),
              0u)
        << saved.error().message;
    // Every other file is as it was; the folder stays where it was put, and
    // the change's record stays for a later run to finish the roll-back.
    const auto left = testing::folder_snapshot(fresh.path());
    auto after = left;
    // The journal folder stays behind, holding the change's record.
    EXPECT_TRUE(after.count(runtime::kJournalFolder));
    std::erase_if(
        after, [](const auto& entry) { return entry.first.starts_with(runtime::kJournalFolder); });
    auto expected = before;
    expected.erase(kFiles[broken]);
    // The broken path is now a folder containing kept; every other entry matches the snapshot.
    expected[kFiles[broken]] = "dir";
    expected[std::string(kFiles[broken]) + "/kept"] = "dir";
    EXPECT_EQ(after, expected);

    // While that record cannot go back, a save refuses before it reads
    // anything: a later recovery would undo it.
    std::string change;
    // Takes an entry path from the journal folder for the expected message.
    for (const auto& entry :
         std::filesystem::directory_iterator(fresh.file(runtime::kJournalFolder)))
      change = entry.path().string();
    for (auto [lang, message] :
         {std::pair{Lang::en, format_text("A configuration change that was cut short could not "
                                          "yet be put back ({}). Please try again later.",
                                          {change})},
          std::pair{Lang::zh,
                    format_text("一项中断的配置修改尚未能恢复（{}），请稍后再试。", {change})}}) {
      UseLanguage language(lang);
      auto refused = s.save(newState(), kConfig);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message, message);
      // The refused saves change nothing, not even the record.
      EXPECT_EQ(testing::folder_snapshot(fresh.path()), left);
    }
    // Once the folder goes, the next save puts the old file back first.
    std::filesystem::remove_all(target);
    // With the path free again, this save first finishes the roll-back, then saves normally and
    // clears the journal.
    auto later = s.save(newState(), kConfig);
    ASSERT_TRUE(later.ok()) << later.error().message;
    EXPECT_FALSE(fresh.exists(runtime::kJournalFolder));
    // The backup holds kConfig because the roll-back restored config.yaml before this save backed
    // it up.
    EXPECT_EQ(fresh.read(".zomra-rules-backup.yaml"), std::optional<std::string>(kConfig));
  }
}

TEST_F(StoreTest, FailedApplyRestoresFilesAndTheOldRules) {
  UseLanguage english(Lang::en);
  running = true;
  // Only the first apply fails; the restoring second apply gets the default success.
  applyResults = {fail(RoutingError{"The policy in the core wasn't updated."})};
  auto before = files();
  auto saved = store().save(newState(), kConfig);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message,
            "The change did not take effect; the original config was restored.\n"
            "The policy in the core wasn't updated.");
  EXPECT_EQ(files(), before);
  ASSERT_EQ(applied.size(), 2u);
  auto old = parseRoutingDocument(kConfig);
  EXPECT_EQ(applied[1].first, dir.file(".run-config.yaml"));
  // The restore reapplies the old state from the old run copy text.
  EXPECT_EQ(applied[1].second, old->state);
  EXPECT_EQ(appliedRunConfig[1], "old run config");
}

TEST_F(StoreTest, FailedApplyWithoutOldRunConfigRebuildsItFromTheOldText) {
  UseLanguage chinese(Lang::zh);
  std::filesystem::remove(dir.file(".run-config.yaml"));
  std::filesystem::remove(dir.file(".zomra-rules-backup.yaml"));
  running = true;
  // The restoring apply fails too, so the message reports that the running rules were not
  // restored.
  applyResults = {fail(RoutingError{"first"}), fail(RoutingError{"second"})};
  auto saved = store().save(newState(), kConfig);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message,
            "保存失败，以下内容未能自动还原：运行中的规则。请重新加载原配置。\nfirst");
  std::string rebuilt = kConfig;
  rebuilt.replace(rebuilt.find("__API_SECRET__"), 14, "s3cret");
  // With no old run copy, the restore rebuilds one from the old text with the secret filled in,
  // and leaves it on disk.
  EXPECT_EQ(appliedRunConfig[1], rebuilt);
  EXPECT_EQ(*dir.read(".run-config.yaml"), rebuilt);
  // There was no backup before, so none remains.
  EXPECT_FALSE(dir.exists(".zomra-rules-backup.yaml"));
  EXPECT_EQ(*dir.read("config.yaml"), kConfig);
  expectNoTemporary();
}

TEST_F(StoreTest, LoadPassesReadAndParseErrorsOn) {
  UseLanguage english(Lang::en);
  std::filesystem::remove(dir.file(".zomra-rules-backup.yaml"));
  // A missing backup gives an error that names its path.
  auto backup = store().loadBackup();
  ASSERT_FALSE(backup.ok());
  EXPECT_NE(backup.error().message.find(dir.file(".zomra-rules-backup.yaml")), std::string::npos);
  // \xff is not valid UTF-8, so the file cannot be read as text; the error names config.yaml.
  dir.write("config.yaml", std::string("rules:\n  - MATCH,\xff\n"));
  auto notText = store().load();
  ASSERT_FALSE(notText.ok());
  EXPECT_NE(notText.error().message.find(dir.file("config.yaml")), std::string::npos);
}

TEST(Uuid, VersionFourUpperCase) {
  // Two calls give different values, and both have the version 4, upper-case form.
  std::string a = newUuidText(), b = newUuidText();
  EXPECT_NE(a, b);
  EXPECT_TRUE(isUuidText(a)) << a;
  EXPECT_TRUE(isUuidText(b)) << b;
}

}  // namespace
}  // namespace qorvane::ui
