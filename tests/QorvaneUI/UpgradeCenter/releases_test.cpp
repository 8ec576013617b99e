/*
 * Tests AppVersion parsing and ordering, the release archive name, and UpdateRelease::parse.
 * Helpers build the release JSON and its asset entries. UpdateRelease::parse reads a release
 * document together with the running version. It returns an update, no update, or a failure text.
 * Table cases map out which documents are unreadable, which are not ready, and which are simply
 * not newer. Further tests check the fields read from the document, how the notes are shortened,
 * and that failure texts follow the current language.
 */
#include "QorvaneUI/UpgradeCenter/Releases.h"

#include <gtest/gtest.h>

#include "upgrade_test_util.h"

namespace qorvane::ui {
namespace {

using testing::Lang;
using testing::UseLanguage;

// Failure text for documents whose form or version cannot be used; failure texts depend on the
// language, and these are the English ones.
const char kReadError[] = "Could not read update info. Please try again later.";
// Failure text for a newer release whose archive, checksum list or signature is missing,
// duplicated or still uploading.
const char kNotReady[] = "The new package isn't ready yet. Please try again later.";

TEST(AppVersionTest, ParsesThreeNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<std::vector<int64_t>> parts;
  };
  // Only a lowercase leading v is allowed, and there must be exactly three dot-separated runs of
  // digits with nothing around them. Leading zeros are allowed. 999999 is accepted in a part, but
  // the seven-digit 1234567 is rejected.
  const Case cases[] = {
      {"1.2.3", std::vector<int64_t>{1, 2, 3}},
      {"v1.2.3", std::vector<int64_t>{1, 2, 3}},
      {"01.002.3", std::vector<int64_t>{1, 2, 3}},
      {"999999.0.123456", std::vector<int64_t>{999999, 0, 123456}},
      {"V1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.2.3\n", std::nullopt},
      {"1234567.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.+2.3", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = AppVersion::parse(c.text);
    if (!c.parts) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->parts, *c.parts) << c.text;
  }
}

TEST(AppVersionTest, ComparesNumberByNumber) {
  // The lambda dereferences the parse result, so it must only be given texts that parse.
  auto v = [](const char* text) { return *AppVersion::parse(text); };
  EXPECT_GT(v("1.10.0"), v("1.9.9"));
  EXPECT_GT(v("2.0.0"), v("1.99.99"));
  EXPECT_EQ(v("v1.2.3"), v("1.2.3"));
  EXPECT_LE(v("1.2.3"), v("1.2.3"));
  EXPECT_GE(v("1.2.3"), v("1.2.3"));
  EXPECT_LT(v("0.0.0"), v("0.0.1"));
  // A shorter list that agrees so far is smaller.
  AppVersion shorter{{1, 2}}, longer{{1, 2, 0}};
  EXPECT_LT(shorter, longer);
  EXPECT_NE(shorter, longer);
}

std::string archive(const std::string& version) {
  return releaseArchiveName(version);
}

// extra goes after the assets array but inside the object, so it must begin with a comma.
std::string releaseJson(const std::string& tag, const std::string& assets,
                        const std::string& extra = "") {
  return R"({"draft":false,"prerelease":false,"tag_name":")" + tag + R"(","assets":[)" + assets +
         "]" + extra + "}";
}

// size is raw JSON text: an empty string leaves the field out, and "\"57\"" makes it a JSON string
// instead of a number.
std::string asset(const std::string& name, const std::string& state = "uploaded",
                  const std::string& size = "57000000") {
  std::string text = R"({"name":")" + name + R"(","state":")" + state + "\"";
  if (!size.empty()) text += R"(,"size":)" + size;
  return text + "}";
}

// The checksum list and its signature, both uploaded.
std::string signedSums() {
  // Both the checksum list and its signature are in state uploaded; a release needs both before it
  // counts as ready.
  return asset("SHA256SUMS.txt", "uploaded", "120") + "," +
         asset("SHA256SUMS.txt.sig", "uploaded", "64");
}

std::string complete(const std::string& version) {
  return asset(archive(version)) + "," + signedSums();
}

TEST(UpdateReleaseTest, ArchiveNameCarriesThisPlatform) {
  EXPECT_EQ(archive("1.2.3"), std::string("Qorvane-1.2.3-") + QORVANE_RELEASE_PLATFORM + ".zip");
  // The archive name embeds the platform, and on this build the platform string starts with
  // "linux-".
  EXPECT_EQ(std::string(kReleasePlatform).rfind("linux-", 0), 0u);
}

TEST(UpdateReleaseTest, DecidesFromTheDocument) {
  struct Case {
    const char* name;
    std::string body;
    std::string running;
    // "update", "none", or the failure text.
    std::string expect;
  };
  const std::string sums = signedSums();
  // The version comparison comes first, so a release that is the same or older is "none" even with
  // no assets. For a newer tag, each needed file must appear exactly once and be uploaded,
  // otherwise the result is kNotReady. An archive for another platform counts as missing, and an
  // entry whose name is not a string is ignored. A draft or prerelease flag that is missing, null
  // or true is rejected, as is a tag without v or with a suffix, an unusable running version, or a
  // wrong JSON shape; all of these give kReadError.
  const Case cases[] = {
      {"newer and complete", releaseJson("v1.3.0", complete("1.3.0")), "1.2.0", "update"},
      {"same version", releaseJson("v1.2.0", complete("1.2.0")), "1.2.0", "none"},
      {"same version, nothing uploaded", releaseJson("v1.2.0", ""), "1.2.0", "none"},
      {"older release", releaseJson("v1.1.0", ""), "1.2.0", "none"},
      {"fallback running version", releaseJson("v0.0.1", complete("0.0.1")), "0.0.0", "update"},
      {"no checksum list",
       releaseJson("v1.3.0", asset(archive("1.3.0")) + "," + asset("SHA256SUMS.txt.sig")), "1.2.0",
       kNotReady},
      {"no signature", releaseJson("v1.3.0", asset(archive("1.3.0")) + "," + asset("SHA256SUMS.txt")),
       "1.2.0", kNotReady},
      {"signature still uploading",
       releaseJson("v1.3.0", asset(archive("1.3.0")) + "," + asset("SHA256SUMS.txt") + "," +
                                 asset("SHA256SUMS.txt.sig", "new")),
       "1.2.0", kNotReady},
      {"signature twice", releaseJson("v1.3.0", complete("1.3.0") + "," + asset("SHA256SUMS.txt.sig")),
       "1.2.0", kNotReady},
      {"archive twice", releaseJson("v1.3.0", asset(archive("1.3.0")) + "," + complete("1.3.0")),
       "1.2.0", kNotReady},
      {"archive still uploading",
       releaseJson("v1.3.0", asset(archive("1.3.0"), "new") + "," + sums), "1.2.0", kNotReady},
      {"another platform's archive",
       releaseJson("v1.3.0", asset("Qorvane-1.3.0-macOS-arm64.zip") + "," + sums), "1.2.0",
       kNotReady},
      {"name not a string",
       releaseJson("v1.3.0", R"({"name":1,"state":"uploaded"},)" + complete("1.3.0")), "1.2.0",
       "update"},
      {"no draft", R"({"prerelease":false,"tag_name":"v1.3.0","assets":[]})", "1.2.0", kReadError},
      {"draft null", R"({"draft":null,"prerelease":false,"tag_name":"v1.3.0","assets":[]})",
       "1.2.0", kReadError},
      {"draft", R"({"draft":true,"prerelease":false,"tag_name":"v1.3.0","assets":[]})", "1.2.0",
       kReadError},
      {"prerelease", R"({"draft":false,"prerelease":true,"tag_name":"v1.3.0","assets":[]})",
       "1.2.0", kReadError},
      {"tag without v", releaseJson("1.3.0", complete("1.3.0")), "1.2.0", kReadError},
      {"tag with a suffix", releaseJson("v1.3.0-rc1", ""), "1.2.0", kReadError},
      {"running version unusable", releaseJson("v1.3.0", complete("1.3.0")), "1.2", kReadError},
      {"assets not a list", R"({"draft":false,"prerelease":false,"tag_name":"v1.3.0","assets":{}})",
       "1.2.0", kReadError},
      {"asset not an object", releaseJson("v1.3.0", "1"), "1.2.0", kReadError},
      {"top level a list", "[]", "1.2.0", kReadError},
  };
  for (const Case& c : cases) {
    auto result = UpdateRelease::parse(c.body, c.running);
    if (c.expect == "update") {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
      EXPECT_TRUE(result->has_value()) << c.name;
    } else if (c.expect == "none") {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
      EXPECT_FALSE(result->has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message, c.expect) << c.name;
    }
  }
}

TEST(UpdateReleaseTest, NotJsonGivesTheReadersOwnError) {
  // A body that is not JSON at all fails with the reader's own message rather than kReadError.
  auto result = UpdateRelease::parse("<html><body>Bad gateway</body></html>", "1.0.0");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message, kReadError);
  EXPECT_FALSE(result.error().message.empty());
}

TEST(UpdateReleaseTest, UpdateFields) {
  auto found =
      UpdateRelease::parse(releaseJson("v2.0.1", complete("2.0.1"), R"(,"body":"Fixes")"), "2.0.0");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->tag, "v2.0.1");
  // version() is the tag without its leading v.
  EXPECT_EQ((*found)->version(), "2.0.1");
  EXPECT_EQ((*found)->notes, "Fixes");
  // downloadSize comes from the archive asset's size field, 57000000 in asset's default.
  EXPECT_EQ((*found)->downloadSize, 57000000);

  // The size is optional; a float is cut to an integer.
  auto sizes = [](const std::string& size) {
    std::string assets = asset(archive("2.0.1"), "uploaded", size) + "," + signedSums();
    // A body that is not a string, here 7, gives empty notes rather than a failure.
    auto r = UpdateRelease::parse(releaseJson("v2.0.1", assets, R"(,"body":7)"), "2.0.0");
    EXPECT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->notes, "");
    return (*r)->downloadSize;
  };
  EXPECT_EQ(sizes(""), 0);
  // A missing size or a string size gives 0; a number such as 1234.9 is cut down to 1234.
  EXPECT_EQ(sizes("\"57\""), 0);
  EXPECT_EQ(sizes("1234.9"), 1234);
}

TEST(UpdateReleaseTest, NotesKeepTheFirst600Characters) {
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += static_cast<char>('a' + i % 26);
  auto notes = [](const std::string& body) {
    auto r = UpdateRelease::parse(
        releaseJson("v2.0.1", complete("2.0.1"), R"(,"body":")" + body + "\""), "2.0.0");
    EXPECT_TRUE(r.ok() && r->has_value());
    return (*r)->notes;
  };
  EXPECT_EQ(notes(thousand), thousand.substr(0, 600));
  // User-perceived characters: a flag (two code points) and an accented
  // letter (two code points) count once each; Chinese takes three bytes.
  std::string clusters;
  for (int i = 0; i < 300; ++i) clusters += "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";  // CN flag
  for (int i = 0; i < 299; ++i) clusters += "e\xCC\x81";
  clusters += "中文";
  // Counting clusters, the 300 flags and 299 accented letters make 599, so the first Chinese
  // character is the 600th. Only the second Chinese character, three bytes long, is cut.
  std::string expected = clusters.substr(0, clusters.size() - 3);
  EXPECT_EQ(notes(clusters), expected);
  // Text shorter than the limit comes back unchanged.
  EXPECT_EQ(firstCharacters("short", 600), "short");
}

TEST(UpdateReleaseTest, FailureTextsFollowTheLanguage) {
  UseLanguage zh(Lang::zh);
  // "{}" has no draft field, so it gives the same read failure as kReadError, but in Chinese.
  auto result = UpdateRelease::parse("{}", "1.0.0");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "无法读取更新信息，请稍后重试。");
}

}  // namespace
}  // namespace qorvane::ui
