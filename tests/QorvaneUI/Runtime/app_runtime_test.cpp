/*
 * Tests for AppRuntime::prepare and AppRuntime::installHelper, run against a fresh temporary home
 * folder and fixture bundles that supply the helper, the core, the resources and a version string.
 * prepare reports whether it wrote anything: true after copying, false when the folder already
 * matched. The tests show an order of work. The helper is installed and old files are cleared
 * first. The components, config.yaml, providers, the API key and finally the version marker
 * follow. A failure at any step leaves what was already written but never the marker.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSettings>
#include <chrono>
#include <filesystem>
#include <map>

#include "QorvaneUI/Runtime/AppRuntime.h"
#include "appqt/user_defaults.h"
#include "runtime/writer_lock.h"
#include "support/fixture_bundle.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using testing::FixtureBundle;
using testing::FixtureBundleOptions;
using testing::TempDir;

// Expected texts for an incomplete bundle. kMissingEn is returned once QorvaneLanguage is "en";
// kMissingZh is returned when no language has been set.
const char kMissingEn[] =
    "The package is missing runtime components. Please download Qorvane again.";
const char kMissingZh[] = "安装包缺少运行组件，请重新下载 Qorvane。";

// Default version "7" is what the tests expect to find in .qorvane-runtime-version after a
// successful prepare.
RuntimeBundle partsOf(const FixtureBundle& bundle, std::string version = "7") {
  return {bundle.program("qorvane-helper"), bundle.program("mihomo"), bundle.resources(),
          std::move(version)};
}

class AppRuntimeTest : public ::testing::Test {
 protected:
  // Clearing the language keeps a useEnglish call from leaking into later tests, which expect the
  // kMissingZh text when nothing is set.
  void TearDown() override { appqt::user_defaults()->remove("QorvaneLanguage"); }
  void useEnglish() { appqt::user_defaults()->setValue("QorvaneLanguage", "en"); }

  std::string file(std::string_view name) const { return home + "/" + std::string(name); }
  std::string read(std::string_view name) const {
    return testing::read_file(file(name)).value_or("<none>");
  }

  TempDir root{"qorvane-runtime"};
  // Declared after root, so root is constructed first and home can be derived from it.
  std::string home = root.file("home/.config/mihomo");
};

TEST_F(AppRuntimeTest, FreshFolderGetsEverythingWithItsModes) {
  FixtureBundle bundle;
  auto prepared = AppRuntime::prepare(home, partsOf(bundle));
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  // True here means prepare copied files into the folder.
  EXPECT_TRUE(*prepared);

  EXPECT_EQ(read("qorvane-helper"), bundle.bytes("qorvane-helper"));
  EXPECT_EQ(testing::file_mode(file("qorvane-helper")), 0755);
  EXPECT_EQ(read("mihomo"), bundle.bytes("mihomo"));
  EXPECT_EQ(testing::file_mode(file("mihomo")), 0755);
  for (const std::string& name : testing::runtime_component_names()) {
    EXPECT_EQ(read(name), bundle.bytes(name)) << name;
    // Among the components, only .sh scripts are executable (0755); every other component is 0644.
    EXPECT_EQ(testing::file_mode(file(name)), name.ends_with(".sh") ? 0755 : 0644) << name;
  }
  // config.yaml is seeded from the bundle's template and made private (0600), like the providers
  // folder (0700).
  EXPECT_EQ(read("config.yaml"), bundle.bytes("config.template.yaml"));
  EXPECT_EQ(testing::file_mode(file("config.yaml")), 0600);
  EXPECT_TRUE(std::filesystem::is_directory(file("providers")));
  EXPECT_EQ(testing::file_mode(file("providers")), 0700);

  std::string secret = read(".api-secret");
  // The key is 64 lowercase hex digits plus a line feed: 65 bytes, and the first non-hex
  // character, at index 64, is that line feed.
  ASSERT_EQ(secret.size(), 65u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(secret.back(), '\n');
  EXPECT_EQ(testing::file_mode(file(".api-secret")), 0600);
  // The marker holds the version with no trailing line feed.
  EXPECT_EQ(read(".qorvane-runtime-version"), "7");

  // A second home gets its own key.
  std::string other = root.file("other");
  ASSERT_TRUE(AppRuntime::prepare(other, partsOf(bundle)).ok());
  // Each home gets its own key, even when both are prepared from the same bundle.
  EXPECT_NE(testing::read_file(other + "/.api-secret"), secret);
}

// Start-up runs on the GUI thread: a change of the folder in progress (its
// writer lock held, its journal record live) neither holds it up nor is
// touched by its recovery.
TEST_F(AppRuntimeTest, AChangeInProgressHoldsUpNothing) {
  FixtureBundle bundle;
  ASSERT_TRUE(AppRuntime::prepare(home, partsOf(bundle)).ok());
  // A live journal record plus a writer lock held for the whole call simulate a change that is
  // still running.
  testing::write_file(
      file(".qorvane-journal/change-AAAAAA/record"),
      R"({"change":"x","files":[{"path":"config.yaml","backup":null,"mode":null,"digest":"1:0"}]})");
  auto held = runtime::WriterLock::take(home, runtime::kTryOnce);
  ASSERT_TRUE(held.ok());
  const auto start = std::chrono::steady_clock::now();
  auto prepared = AppRuntime::prepare(home, partsOf(bundle));
  // prepare must not wait on the held lock; the 10-second bound catches a blocking wait.
  EXPECT_LT(testing::seconds_since(start), 10.0);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_TRUE(std::filesystem::exists(file("config.yaml")));
  // The record survives, so start-up recovery left the in-progress change alone.
  EXPECT_TRUE(std::filesystem::exists(file(".qorvane-journal/change-AAAAAA/record")));
}

TEST_F(AppRuntimeTest, SecondRunOfTheSameBuildWritesNothing) {
  FixtureBundle bundle;
  ASSERT_TRUE(AppRuntime::prepare(home, partsOf(bundle)).ok());
  // Inodes are compared, so a file rewritten through a fresh copy would show up even with equal
  // bytes.
  auto before = testing::folder_inodes(home);
  auto again = AppRuntime::prepare(home, partsOf(bundle));
  ASSERT_TRUE(again.ok());
  // False: the marker matched and every part was present, so nothing was copied.
  EXPECT_FALSE(*again);
  EXPECT_EQ(testing::folder_inodes(home), before);
}

TEST_F(AppRuntimeTest, MissingFileOrOtherBuildCopiesAgainButKeepsTheUsersFiles) {
  FixtureBundle bundle;
  ASSERT_TRUE(AppRuntime::prepare(home, partsOf(bundle)).ok());
  // What the user and the upgrades changed since.
  testing::write_file(file("config.yaml"), "user config\n", 0600);
  testing::write_file(file(".api-secret"), "user secret\n", 0600);
  testing::write_file(file("geoip.dat"), "upgraded geoip\n");
  testing::write_file(file("geosite.dat"), "upgraded geosite\n");
  testing::write_file(file("providers/nodes.yaml"), "proxies: []\n");
  testing::write_file(file("tun.sh"), "edited\n");

  // Each trigger is applied to a folder the previous iteration fully resynced, so each must force
  // a copy on its own. A marker reading "7\n" counts as a different build.
  const std::pair<const char*, std::function<void()>> triggers[] = {
      {"a deleted component", [&] { std::filesystem::remove(file("country.mmdb")); }},
      {"a deleted core", [&] { std::filesystem::remove(file("mihomo")); }},
      {"a marker with a line feed",
       [&] { testing::write_file(file(".qorvane-runtime-version"), "7\n"); }},
      {"no marker", [&] { std::filesystem::remove(file(".qorvane-runtime-version")); }},
      {"another build", [&] { testing::write_file(file(".qorvane-runtime-version"), "6"); }},
  };
  for (const auto& [what, change] : triggers) {
    change();
    auto prepared = AppRuntime::prepare(home, partsOf(bundle));
    ASSERT_TRUE(prepared.ok()) << what;
    EXPECT_TRUE(*prepared) << what;
    // Bundle-owned files come back. tun.sh is overwritten even though it was edited.
    EXPECT_EQ(read("country.mmdb"), bundle.bytes("country.mmdb")) << what;
    EXPECT_EQ(read("mihomo"), bundle.bytes("mihomo")) << what;
    EXPECT_EQ(read("tun.sh"), bundle.bytes("tun.sh")) << what;
    // The data files, config, key and provider files survive every resync.
    EXPECT_EQ(read("geoip.dat"), "upgraded geoip\n") << what;
    EXPECT_EQ(read("geosite.dat"), "upgraded geosite\n") << what;
    EXPECT_EQ(read("config.yaml"), "user config\n") << what;
    EXPECT_EQ(read(".api-secret"), "user secret\n") << what;
    EXPECT_EQ(read("providers/nodes.yaml"), "proxies: []\n") << what;
    EXPECT_EQ(read(".qorvane-runtime-version"), "7") << what;
    // tun.sh is edited again so the next trigger also proves it gets restored.
    testing::write_file(file("tun.sh"), "edited\n");
  }
}

TEST_F(AppRuntimeTest, HelperIsReplacedOnlyWhenItsBytesDiffer) {
  FixtureBundle bundle;
  ASSERT_TRUE(AppRuntime::installHelper(home, bundle.program("qorvane-helper")).ok());
  EXPECT_EQ(read("qorvane-helper"), bundle.bytes("qorvane-helper"));
  auto first = testing::folder_inodes(home);
  // Same bytes: installHelper leaves the existing file, and its inode, in place.
  ASSERT_TRUE(AppRuntime::installHelper(home, bundle.program("qorvane-helper")).ok());
  EXPECT_EQ(testing::folder_inodes(home), first);

  // Different bytes with mode 0700 get replaced, the mode is reset to 0755, and no
  // .qorvane-helper.incoming staging file is left behind.
  testing::write_file(file("qorvane-helper"), "older helper\n", 0700);
  ASSERT_TRUE(AppRuntime::installHelper(home, bundle.program("qorvane-helper")).ok());
  EXPECT_EQ(read("qorvane-helper"), bundle.bytes("qorvane-helper"));
  EXPECT_EQ(testing::file_mode(file("qorvane-helper")), 0755);
  EXPECT_FALSE(testing::path_exists(file(".qorvane-helper.incoming")));

  // A bundle helper that is no executable file is skipped; the copy stays.
  testing::write_file(file("qorvane-helper"), "older helper\n", 0700);
  ::chmod(bundle.program("qorvane-helper").c_str(), 0644);
  // A bundle helper without execute permission, or one that does not exist, still gives ok. The
  // installed copy stays untouched.
  ASSERT_TRUE(AppRuntime::installHelper(home, bundle.program("qorvane-helper")).ok());
  EXPECT_EQ(read("qorvane-helper"), "older helper\n");
  ASSERT_TRUE(AppRuntime::installHelper(home, bundle.path() + "/no-such-helper").ok());
  EXPECT_EQ(read("qorvane-helper"), "older helper\n");
}

TEST_F(AppRuntimeTest, LegacyFilesGoUnlessPython3IsTheUsersOwn) {
  FixtureBundle bundle;
  // The old script names, a folder called nodes.py, and a python3 with this exact content are
  // removed. keep.py is not among them and survives.
  for (const char* name : {"parse_sub.py", "subscription.py", "node_speed.py", "chain_proxy.py",
                           "cert_probe.py", "node_manager.py", "geodata_update.py"})
    testing::write_file(file(name), "old\n");
  testing::write_file(file("nodes.py/inside"), "a folder of the old name\n");
  testing::write_file(file("python3"), "#!/bin/sh\nexport PYTHONDONTWRITEBYTECODE=1\n");
  testing::write_file(file("keep.py"), "not ours\n");
  ASSERT_TRUE(AppRuntime::installHelper(home, bundle.program("qorvane-helper")).ok());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(home))
    left.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.py", "qorvane-helper"}));

  // A python3 with this different content is kept.
  testing::write_file(file("python3"), "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
  ASSERT_TRUE(AppRuntime::installHelper(home, bundle.program("qorvane-helper")).ok());
  EXPECT_TRUE(testing::path_exists(file("python3")));
}

TEST_F(AppRuntimeTest, FailedHelperInstallStopsThePreparation) {
  FixtureBundle bundle;
  // A folder with content where the helper must go: the rename cannot replace it.
  testing::write_file(file("qorvane-helper/keep"), "x");
  // The old script still being present afterwards shows that clean-up never ran once the helper
  // failed.
  testing::write_file(file("chain_proxy.py"), "old\n");
  auto prepared = AppRuntime::prepare(home, partsOf(bundle));
  ASSERT_FALSE(prepared.ok());
  // File-system errors are reported as the path followed by ": ".
  EXPECT_NE(prepared.error().message.find(file("qorvane-helper") + ": "), std::string::npos)
      << prepared.error().message;
  EXPECT_TRUE(testing::path_exists(file("chain_proxy.py")));  // clean-up skipped
  EXPECT_FALSE(testing::path_exists(file("mihomo")));         // no sync
}

TEST_F(AppRuntimeTest, BundleMissingAPartWritesNothingButTheHelper) {
  // Each missing part gets a fresh bundle and folder. Only the helper remains, and the old
  // node_speed.py is gone, so helper install and clean-up run before completeness is checked.
  for (const char* missing : {"tun.sh", "country.mmdb", "config.template.yaml", "mihomo"}) {
    FixtureBundle bundle({.missing = {missing}});
    TempDir folder("qorvane-runtime-missing");
    std::string target = folder.file("home");
    testing::write_file(target + "/node_speed.py", "old\n");
    auto prepared = AppRuntime::prepare(target, partsOf(bundle));
    ASSERT_FALSE(prepared.ok()) << missing;
    EXPECT_EQ(prepared.error().message, kMissingZh) << missing;
    EXPECT_EQ(testing::folder_snapshot(target),
              (std::map<std::string, std::string>{
                  {"qorvane-helper", "file:" + bundle.bytes("qorvane-helper")}}))
        << missing;
  }
  useEnglish();
  // With English selected, a bundle missing verify_node.sh fails the same way, with kMissingEn.
  FixtureBundle bundle({.missing = {"verify_node.sh"}});
  auto prepared = AppRuntime::prepare(home, partsOf(bundle));
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().message, kMissingEn);
}

TEST_F(AppRuntimeTest, BundleWithoutRuntimeFolderOnlyInstallsTheHelper) {
  // Without a runtime folder, prepare succeeds and returns false. Only the helper is installed,
  // and cert_probe.py is still cleared away.
  FixtureBundle bundle({.runtime_folder = false});
  testing::write_file(file("cert_probe.py"), "old\n");
  auto prepared = AppRuntime::prepare(home, partsOf(bundle));
  ASSERT_TRUE(prepared.ok());
  EXPECT_FALSE(*prepared);
  EXPECT_EQ(testing::folder_snapshot(home),
            (std::map<std::string, std::string>{
                {"qorvane-helper", "file:" + bundle.bytes("qorvane-helper")}}));

  RuntimeBundle noResources = partsOf(bundle);
  // A bundle whose resources are unset behaves the same as one without a runtime folder.
  noResources.resources = std::nullopt;
  prepared = AppRuntime::prepare(home, noResources);
  ASSERT_TRUE(prepared.ok());
  EXPECT_FALSE(*prepared);
}

TEST_F(AppRuntimeTest, FailedRandomSourceLeavesNoKeyAndNoMarker) {
  FixtureBundle bundle;
  useEnglish();
  // The third argument is the random source; returning nullopt simulates it failing.
  auto prepared = AppRuntime::prepare(home, partsOf(bundle), [] { return std::nullopt; });
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().message,
            "Could not generate the local API key. Please reopen Qorvane.");
  EXPECT_FALSE(testing::path_exists(file(".api-secret")));
  EXPECT_FALSE(testing::path_exists(file(".qorvane-runtime-version")));
  EXPECT_TRUE(testing::path_exists(file("config.yaml")));  // written before the key

  // The next launch finishes the work.
  prepared = AppRuntime::prepare(home, partsOf(bundle));
  ASSERT_TRUE(prepared.ok());
  EXPECT_TRUE(*prepared);
  EXPECT_EQ(read(".qorvane-runtime-version"), "7");
}

TEST_F(AppRuntimeTest, FileSystemFailureKeepsWhatWasWrittenAndNoMarker) {
  FixtureBundle bundle;
  // Each entry puts something in the way of a path prepare has to create.
  const std::pair<const char*, const char*> blocked[] = {
      {"providers", "a file where the providers folder goes"},
      {"mihomo/x", "a folder with content where the core goes"},
      {"tun.sh/x", "a folder with content where a script goes"},
  };
  for (const auto& [path, what] : blocked) {
    TempDir folder("qorvane-runtime-blocked");
    std::string target = folder.file("home");
    testing::write_file(target + "/" + path, "in the way");
    auto prepared = AppRuntime::prepare(target, partsOf(bundle));
    ASSERT_FALSE(prepared.ok()) << what;
    // The blocked name is the part before the first '/', e.g. "mihomo/x" gives target + "/mihomo".
    std::string blockedPath =
        target + "/" + std::string(path).substr(0, std::string(path).find('/'));
    // rfind with start 0 checks that the message begins with the blocked path.
    EXPECT_EQ(prepared.error().message.rfind(blockedPath + ": ", 0), 0u)
        << what << ": " << prepared.error().message;
    // The marker is written only after everything else succeeds, so a failed run is retried on the
    // next launch.
    EXPECT_FALSE(testing::path_exists(target + "/.qorvane-runtime-version")) << what;
  }
}

TEST_F(AppRuntimeTest, RunningCoreIsReplacedNotOverwritten) {
  FixtureBundle bundle;
  ASSERT_TRUE(AppRuntime::prepare(home, partsOf(bundle)).ok());
  // A real program runs from the runtime folder's core while a new build arrives.
  testing::write_file(file("mihomo"), testing::read_file("/bin/sleep").value(), 0755);
  testing::BackgroundProcess core(file("mihomo"), {"30"});
  testing::write_file(file(".qorvane-runtime-version"), "6");
  auto prepared = AppRuntime::prepare(home, partsOf(bundle));
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(read("mihomo"), bundle.bytes("mihomo"));
  // The core file is replaced with the bundle's bytes, and the running process is not disturbed.
  EXPECT_TRUE(core.running());
}

}  // namespace
}  // namespace qorvane::ui
