/*
 * Checks runtime_folder_for, which chooses the core's runtime folder from MIHOMO_HOME, then HOME
 * plus .config/mihomo, then the account home plus the same, and makes a relative result absolute
 * against the start folder. It also checks runtime_folder, which computes that answer once per
 * process.
 */
#include "appcore/runtime_folder.h"

#include <gtest/gtest.h>

namespace qorvane::appcore {
namespace {

struct FolderCase {
  const char* what;
  // The fields are MIHOMO_HOME, HOME, the account home and the start folder, in that order.
  RuntimeFolderInputs inputs;
  std::string expected;
};

TEST(RuntimeFolder, OneRuleForBothHalves) {
  const std::optional<std::string> none;
  // Absolute values stay exactly as given, trailing slash included. A relative one is normalized,
  // so "./a/../rt/" against /start gives /start/rt. Empty or non-UTF-8 values count as unset, and
  // with no home at all the result is "/.config/mihomo".
  const FolderCase cases[] = {
      {"MIHOMO_HOME wins", {"/tmp/x", "/home/a", "/home/acct", "/start"}, "/tmp/x"},
      {"absolute value unchanged", {"/tmp/x/", "/home/a", none, "/start"}, "/tmp/x/"},
      {"HOME next", {none, "/home/a", "/home/acct", "/start"}, "/home/a/.config/mihomo"},
      {"account home last", {none, none, "/home/acct", "/start"}, "/home/acct/.config/mihomo"},
      {"nothing at all", {none, none, none, "/start"}, "/.config/mihomo"},
      // An empty MIHOMO_HOME would put every file in the filesystem root.
      {"empty MIHOMO_HOME is unset", {"", "/home/a", none, "/start"}, "/home/a/.config/mihomo"},
      {"empty HOME is unset", {none, "", "/home/acct", "/start"}, "/home/acct/.config/mihomo"},
      {"HOME apart from the account (sudo)",
       {none, "/root", "/home/acct", "/"},
       "/root/.config/mihomo"},
      // Relative values are made absolute once, against the start folder.
      {"relative", {"rt", "/home/a", none, "/start/here"}, "/start/here/rt"},
      {"relative with dots", {"./a/../rt/", none, none, "/start"}, "/start/rt"},
      {"dot alone", {".", none, none, "/start"}, "/start"},
      {"relative without a start folder", {"rt", none, none, ""}, "rt"},
      {"MIHOMO_HOME not UTF-8", {"/tmp/\xff", "/home/a", none, "/"}, "/home/a/.config/mihomo"},
      {"HOME not UTF-8", {none, "/home/\xc3", "/home/acct", "/"}, "/home/acct/.config/mihomo"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_folder_for(c.inputs), c.expected) << c.what;
}

TEST(RuntimeFolder, ComputedOnceForTheProcess) {
  const std::string& first = runtime_folder();
  EXPECT_FALSE(first.empty());
  // The same address shows a stored reference is returned each time, not a new string.
  EXPECT_EQ(&runtime_folder(), &first);
  EXPECT_EQ(first, runtime_folder_for(current_runtime_inputs()));
}

}  // namespace
}  // namespace qorvane::appcore
