/*
 * Tests how the API secret file is read under two rules: lossy for the helper and strict for the
 * application. Files that are not regular files give an empty secret at once instead of blocking.
 * The __API_SECRET__ placeholder is filled only on the top-level secret line, and each EmptySecret
 * rule decides what an empty secret does. The top-level key detection used by the config rewrites
 * is tested under both KeySpace readings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "runtime/config_text.h"
#include "runtime/secret.h"
#include "support/temp_dir.h"

namespace qorvane::runtime {
namespace {

using testing::TempDir;

TEST(Secret, ReadTrimmedByEachCallersRule) {
  // A 64-character secret; its trailing line feed must be trimmed under both rules.
  const std::string hex64(64, 'a');
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::string lossy;                   // the helper's reading
    std::string strict;                  // the application's reading
  };
  // The Unicode case surrounds the text with an ideographic space and a no-break space, which both
  // rules trim. The lossy rule turns the stray 0xff byte into the U+FFFD replacement bytes, while
  // the strict rule gives an empty secret.
  const Case cases[] = {
      {"hex with a line feed", hex64 + "\n", hex64, hex64},
      {"white space and line ends", "  \t abc \r\n\n", "abc", "abc"},
      {"Unicode spaces", "\xe3\x80\x80" "abc\xc2\xa0", "abc", "abc"},
      {"inner space stays", "a b", "a b", "a b"},
      {"empty", "", "", ""},
      {"only white space", " \n\t", "", ""},
      {"missing", std::nullopt, "", ""},
      // Bad UTF-8: the helper reads it with replacement characters, the
      // application not at all.
      {"not UTF-8", "abc\xff", "abc\xef\xbf\xbd", ""},
      {"over the small-file ceiling", std::string(64 * 1024, 'a'), "", ""},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so the missing case finds no file left by the one before.
    TempDir dir;
    if (c.content) dir.write(".api-secret", *c.content);
    EXPECT_EQ(read_secret(dir.path(), SecretText::lossy), c.lossy) << c.what;
    EXPECT_EQ(read_secret(dir.path(), SecretText::strict), c.strict) << c.what;
  }
}

TEST(Secret, UnreadableFilesAreEmptyAtOnce) {
  TempDir dir;
  dir.mkdir(".api-secret");
  EXPECT_EQ(read_secret(dir.path(), SecretText::lossy), "");
  TempDir fifo;
  // A FIFO with no writer would block a plain read; the test expects an empty result at once.
  ASSERT_EQ(::mkfifo(fifo.file(".api-secret").c_str(), 0600), 0);
  EXPECT_EQ(read_secret(fifo.path(), SecretText::strict), "");
  TempDir device;
  // /dev/zero never ends, so reading it whole would never finish.
  ASSERT_EQ(::symlink("/dev/zero", device.file(".api-secret").c_str()), 0);
  EXPECT_EQ(read_secret(device.path(), SecretText::lossy), "");
}

TEST(FillSecret, OnlyTheTopLevelSecretLine) {
  const std::string config =
      "mixed-port: 7890\n"
      "secret: \"__API_SECRET__\"\n"
      "proxies:\n"
      "  - {name: n0, type: trojan, server: h, port: 1, password: __API_SECRET__}\n"
      "  - name: n1\n"
      "    secret: __API_SECRET__\n"
      "# secret: __API_SECRET__\n"
      "secrets: __API_SECRET__\n";
  struct Case {
    const char* what;
    std::string secret;
    EmptySecret rule;
    std::string line;  // what the secret line becomes
  };
  const Case cases[] = {
      {"helper, with a secret", "s3cret", EmptySecret::fills_placeholder, "secret: \"s3cret\"\n"},
      {"routing, with a secret", "s3cret", EmptySecret::keeps_placeholder, "secret: \"s3cret\"\n"},
      {"helper, empty secret", "", EmptySecret::fills_placeholder, "secret: \"\"\n"},
      {"routing, empty secret", "", EmptySecret::keeps_placeholder,
       "secret: \"__API_SECRET__\"\n"},
  };
  for (const Case& c : cases) {
    std::string expected = config;
    // find hits the top-level line first, because the quoted form appears nowhere else in the
    // config.
    expected.replace(expected.find("secret: \"__API_SECRET__\"\n"),
                     std::string("secret: \"__API_SECRET__\"\n").size(), c.line);
    // Node data (which may come from a subscription), comments and other
    // keys keep the placeholder.
    EXPECT_EQ(fill_secret(config, c.secret, c.rule), expected) << c.what;
  }
}

TEST(FillSecret, KeepsEveryOtherByte) {
  // CR LF lines, a secret line with a comment and blanks before the colon,
  // and no line feed at the end.
  EXPECT_EQ(fill_secret("a: 1\r\nsecret \t: __API_SECRET__ # x\r\nb: 2", "k",
                        EmptySecret::fills_placeholder),
            "a: 1\r\nsecret \t: k # x\r\nb: 2");
  EXPECT_EQ(fill_secret("", "k", EmptySecret::fills_placeholder), "");
  // Two placeholders on the secret line are both filled.
  EXPECT_EQ(fill_secret("secret: __API_SECRET____API_SECRET__\n", "k",
                        EmptySecret::fills_placeholder),
            "secret: kk\n");
}

TEST(ConfigText, TopLevelKeyLines) {
  struct Case {
    const char* line;
    // blanks allows only spaces and tabs before the colon; unicode also accepts a no-break space
    // or CR, as the mode cases show.
    std::optional<std::string_view> blanks;   // the chain rewrite's reading
    std::optional<std::string_view> unicode;  // the rules block's reading
  };
  const Case cases[] = {
      {"rules:", "rules", "rules"},
      {"proxy-groups: []", "proxy-groups", "proxy-groups"},
      {"dns \t:", "dns", "dns"},
      {"a_b-9:x", "a_b-9", "a_b-9"},
      {"mode\xc2\xa0:", std::nullopt, "mode"},  // a no-break space before the colon
      {"mode\r:", std::nullopt, "mode"},
      {"  indented: 1", std::nullopt, std::nullopt},
      {"- item: 1", std::nullopt, std::nullopt},
      {"# comment: 1", std::nullopt, std::nullopt},
      {"\"quoted\": 1", std::nullopt, std::nullopt},
      {"no colon", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(top_level_key(c.line, KeySpace::blanks), c.blanks) << c.line;
    EXPECT_EQ(top_level_key(c.line, KeySpace::unicode), c.unicode) << c.line;
  }
  const std::vector<std::string_view> lines = {"rules:", "  - a", "# c", "mode: rule", "x"};
  // From index 1, "  - a" and "# c" are skipped and "mode: rule" at index 3 is found. From index
  // 4, "x" has no colon, so the result is lines.size().
  EXPECT_EQ(next_top_level_key(lines, 1, KeySpace::blanks), 3u);
  EXPECT_EQ(next_top_level_key(lines, 4, KeySpace::blanks), lines.size());
}

}  // namespace
}  // namespace qorvane::runtime
