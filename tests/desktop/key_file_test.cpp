/*
 * Tests two desktop helpers: keyFileValue, which finds one key's value within a named group of
 * INI-style text, and the XDG base folder lookups. Each XDG folder uses its variable when it holds
 * an absolute path and otherwise falls back to its folder under HOME. EnvOverride sets or unsets
 * variables for its own scope.
 */
#include <gtest/gtest.h>

#include "desktop/KeyFile.h"
#include "desktop/XdgPaths.h"
#include "support/temp_dir.h"

namespace qorvane::desktop {
namespace {

TEST(KeyFile, ValuesOfOneGroup) {
  const std::string text =
      "# settings\n"
      "[Proxy Settings]\n"
      "ProxyType=1\n"
      "httpProxy = http://127.0.0.1 7890\n"
      "\n"
      "[Other]\n"
      "ProxyType=0\n"
      "[Proxy Settings]\r\n"
      "NoProxyFor=localhost\r\n"
      "ProxyType=2\n";
  // Repeated group headers merge and the later line wins; CRLF line ends and spaces around "=" are
  // accepted; group names must match whole and keys match case-sensitively.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"Proxy Settings", "httpProxy", "http://127.0.0.1 7890"},
      {"Proxy Settings", "ProxyType", "2"},  // a later line wins
      {"Proxy Settings", "NoProxyFor", "localhost"},
      {"Other", "ProxyType", "0"},
      {"Other", "httpProxy", std::nullopt},
      {"Proxy", "ProxyType", std::nullopt},
      {"Proxy Settings", "proxytype", std::nullopt},
  };
  for (const auto& [group, key, value] : cases)
    EXPECT_EQ(keyFileValue(text, group, key), value) << group << " " << key;
  // A key written before any group header belongs to no group.
  EXPECT_EQ(keyFileValue("ProxyType=1\n", "Proxy Settings", "ProxyType"), std::nullopt);
  // An empty value gives "", unlike a missing key; commented lines and lines without "=" are not
  // keys.
  EXPECT_EQ(keyFileValue("[G]\nA=\n#B=1\nC\n", "G", "A"), "");
  EXPECT_EQ(keyFileValue("[G]\nA=\n#B=1\nC\n", "G", "B"), std::nullopt);
}

TEST(XdgPaths, BaseFoldersAreAnAbsoluteVariableElseTheirFolderUnderHome) {
  testing::EnvOverride env({{"HOME", "/home/someone"}});
  struct Folder {
    const char* variable;
    std::string (*folder)();
    std::string fallback;
  } folders[] = {
      {"XDG_CONFIG_HOME", xdgConfigHome, "/home/someone/.config"},
      {"XDG_STATE_HOME", xdgStateHome, "/home/someone/.local/state"},
  };
  for (const Folder& f : folders) {
    // A relative path or an empty value is ignored just like an unset variable, so all three give
    // the fallback.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"/x/config", "/x/config"},
        {"relative", f.fallback},
        {"", f.fallback},
        {std::nullopt, f.fallback},
    };
    for (const auto& [value, expected] : cases) {
      testing::EnvOverride xdg({{f.variable, value}});
      EXPECT_EQ(f.folder(), expected) << f.variable << "=" << value.value_or("(unset)");
    }
  }
}

}  // namespace
}  // namespace qorvane::desktop
