// Rule-data sources: digests, the download base and its pinning, the size
// lookup, checksum files, downloads through curl over https only, and the
// length a header dump announces.
#include "helper/rule_data_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "rule_data_fixture.h"
#include "support/run_program.h"

namespace qorvane {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::RuleSource;
using testing::ScriptedAnswer;
using testing::TempDir;

// A 40-digit lowercase hex commit, the only form that gets pinned. The cases below show that
// upper-case digits or 39 digits are rejected.
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";

// Answers from a table of URLs and records every URL asked for.
struct FakeFetcher {
  std::map<std::string, std::string> answers;  // URL to JSON text
  std::vector<std::string> asked;

  // The lambda captures this, so the FakeFetcher must outlive the Fetcher it returns. Every URL is
  // recorded, answered or not.
  Fetcher fetcher() {
    return [this](const std::string& url) -> std::optional<JsonValue> {
      asked.push_back(url);
      auto it = answers.find(url);
      if (it == answers.end()) return std::nullopt;
      auto parsed = parse_json(it->second);
      // Like fetch_text (tested at the end), only a JSON object is handed back; an array or
      // unparsable text gives nullopt.
      return parsed && parsed->is_object() ? std::optional<JsonValue>(*parsed) : std::nullopt;
    };
  }
};

// Settings of a made-up repository, so nothing depends on the built-in ones.
struct SourceSettings {
  // GEODATA_BASE is unset so that the base falls back to the default built from the other four
  // settings.
  EnvOverride env{{"QORVANE_GEODATA_CDN_HOST", "cdn.test"},
                  {"QORVANE_GEODATA_API_HOST", "api.test"},
                  {"QORVANE_GEODATA_OWNER", "owner"},
                  {"QORVANE_GEODATA_REPOSITORY", "rules"},
                  {"GEODATA_BASE", std::nullopt}};
};

TEST(Sha256Hex, KnownDigestsOfBytesAndFiles) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two bytes including a NUL check that the digest covers the whole length, not just up to the
  // first zero byte.
  EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)),
            "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");

  TempDir dir;
  // 300000 bytes take several reads, so the file digest must match the one computed over the whole
  // string in memory.
  std::string big(300'000, 'x');  // several read pieces
  for (const std::string& bytes : {std::string(), std::string("abc"), big}) {
    dir.write("f", bytes);
    EXPECT_EQ(sha256_file_hex(dir.file("f")), sha256_hex(bytes));
  }
  EXPECT_EQ(sha256_file_hex(dir.file("missing")), std::nullopt);
  // What is not a regular file within the ceiling is unreadable, at once.
  std::filesystem::create_symlink("/dev/zero", dir.file("device"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  dir.mkdir("folder");
  dir.write("large", "");
  // truncate makes a sparse file one byte over the ceiling without writing its contents.
  ASSERT_EQ(::truncate(dir.file("large").c_str(), static_cast<off_t>(kRuleFileCeiling) + 1), 0);
  for (const char* name : {"device", "fifo", "folder", "large"})
    EXPECT_EQ(sha256_file_hex(dir.file(name)), std::nullopt) << name;
}

TEST(RuleDataBase, DefaultSettingsAndOverride) {
  {
    EnvOverride env{{"QORVANE_GEODATA_CDN_HOST", std::nullopt},
                    {"QORVANE_GEODATA_OWNER", ""},  // empty keeps the built-in value
                    {"QORVANE_GEODATA_REPOSITORY", std::nullopt},
                    {"GEODATA_BASE", std::nullopt}};
    // With the variables unset or empty, the built-in values apply.
    EXPECT_EQ(rule_data_base(), "https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release");
    EXPECT_EQ(rule_data_settings().api_host, "api.github.com");
  }
  SourceSettings settings;
  EXPECT_EQ(default_rule_data_base(), "https://cdn.test/gh/owner/rules@release");

  struct Case {
    std::optional<std::string> value;
    std::string base;
  };
  // Trailing slashes are trimmed, so "///" trims to nothing. An empty value gives an empty base;
  // only an unset variable or one containing the byte 0xff falls back to the default.
  const std::vector<Case> cases = {
      {std::nullopt, "https://cdn.test/gh/owner/rules@release"},
      {"https://mirror.test/rules///", "https://mirror.test/rules"},
      {"https://mirror.test/rules", "https://mirror.test/rules"},
      {"///", ""},
      {"", ""},
      {std::string("https://mirror.test/\xff"), "https://cdn.test/gh/owner/rules@release"},
  };
  for (const auto& c : cases) {
    EnvOverride env{{"GEODATA_BASE", c.value}};
    EXPECT_EQ(rule_data_base(), c.base) << c.value.value_or("(unset)");
  }
}

// The base is the start of curl's URL argument: only an https address may
// get there (one beginning with "-" would be read as an option).
TEST(RuleDataBase, OnlyHttpsAddressesAreTaken) {
  struct Case {
    std::string base;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"https://mirror.test/rules", true},
      {"HTTPS://Mirror.test", true},
      {"https://127.0.0.1:8443/base", true},
      {"-o/tmp/x", false},
      {"--config=/etc/x https://mirror.test", false},
      {"http://mirror.test/rules", false},
      {"ftp://mirror.test", false},
      {"file:///etc", false},
      {" https://mirror.test", false},
      {"https://", false},
      {"https:", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_base(c.base), c.taken) << c.base;
}

TEST(ResolveReleaseCommit, PinsOnlyTheDefaultBaseWithAWellFormedCommit) {
  SourceSettings settings;
  const std::string base = default_rule_data_base();
  const std::string endpoint = "https://api.test/repos/owner/rules/commits/release";
  struct Case {
    const char* label;
    std::string answer;  // "" = no answer
    std::string expected;
  };
  // Anything but exactly 40 lowercase hex digits in a string "sha" leaves the base unpinned. A
  // pinned base swaps "@release" for "@" followed by the commit.
  const std::vector<Case> cases = {
      {"lowercase commit", std::string(R"({"sha":")") + kCommit + R"(","x":1})",
       std::string("https://cdn.test/gh/owner/rules@") + kCommit},
      {"upper case", R"({"sha":"0123456789ABCDEF0123456789abcdef01234567"})", base},
      {"39 digits", R"({"sha":"0123456789abcdef0123456789abcdef0123456"})", base},
      {"not text", R"({"sha":12})", base},
      {"no sha", R"({"commit":{}})", base},
      {"no answer", "", base},
  };
  for (const auto& c : cases) {
    FakeFetcher fake;
    if (!c.answer.empty()) fake.answers[endpoint] = c.answer;
    EXPECT_EQ(resolve_release_commit(base, fake.fetcher()), c.expected) << c.label;
    // The commits endpoint is asked exactly once, even when its answer is unusable.
    EXPECT_EQ(fake.asked, std::vector<std::string>{endpoint}) << c.label;
  }

  // Another base, even one that only differs by a slash, is never pinned or asked about.
  for (const std::string& other : {std::string("https://mirror.test/x@release"), base + "/"}) {
    FakeFetcher fake;
    EXPECT_EQ(resolve_release_commit(other, fake.fetcher()), other);
    EXPECT_TRUE(fake.asked.empty());
  }
}

TEST(PinnedFileSize, AsksTheContentsEndpointOnlyForPinnedFileUrls) {
  SourceSettings settings;
  const std::string pinned = std::string("https://cdn.test/gh/owner/rules@") + kCommit;
  const std::string contents =
      std::string("https://api.test/repos/owner/rules/contents/geosite.dat?ref=") + kCommit;
  struct Case {
    const char* label;
    std::string url;
    std::string answer;
    uint64_t size;
    bool asks;
  };
  // Only a non-negative integer size is taken; 0 stands for unknown. URLs not under the exact
  // pinned base with a lowercase commit, and the checksum file, cause no API request.
  const std::vector<Case> cases = {
      {"pinned", pinned + "/geosite.dat", R"({"size":1234,"name":"geosite.dat"})", 1234, true},
      {"zero size", pinned + "/geosite.dat", R"({"size":0})", 0, true},
      {"negative size", pinned + "/geosite.dat", R"({"size":-1})", 0, true},
      {"float size", pinned + "/geosite.dat", R"({"size":12.0})", 0, true},
      {"text size", pinned + "/geosite.dat", R"({"size":"12"})", 0, true},
      {"no answer", pinned + "/geosite.dat", "", 0, true},
      {"moving branch", "https://cdn.test/gh/owner/rules@release/geosite.dat", "", 0, false},
      {"other file", pinned + "/geosite.dat.sha256sum", "", 0, false},
      {"upper-case commit",
       "https://cdn.test/gh/owner/rules@0123456789ABCDEF0123456789abcdef01234567/geosite.dat", "",
       0, false},
      {"other host", std::string("https://mirror.test/gh/owner/rules@") + kCommit + "/geosite.dat",
       "", 0, false},
      {"extra path", pinned + "/x/geosite.dat", "", 0, false},
  };
  for (const auto& c : cases) {
    FakeFetcher fake;
    if (!c.answer.empty()) fake.answers[contents] = c.answer;
    EXPECT_EQ(pinned_file_size(fake.fetcher(), c.url), c.size) << c.label;
    EXPECT_EQ(fake.asked.size(), c.asks ? 1u : 0u) << c.label;
    // The URL is checked only when a request was expected and made, so a failed count does not
    // also index an empty vector.
    if (c.asks && !fake.asked.empty()) {
      EXPECT_EQ(fake.asked[0], contents) << c.label;
    }
  }
}

TEST(ReadRemoteChecksum, TakesTheFirstTokenAsTheDigest) {
  EnvOverride lang{{"QORVANE_LANG", "en"}};
  const std::string digest = sha256_hex("data");
  std::string upper = digest;
  // The upper-case copy must come back in lowercase, which shows the digest is normalised.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* label;
    std::string file;
    std::optional<std::string> result;  // none: the checksum message
  };
  // The first token must be exactly 64 hex digits. Leading white space of any kind, including
  // U+3000, is skipped, and U+00A0 ends the token like a space.
  const std::vector<Case> cases = {
      {"usual line", digest + "  geoip.dat\n", digest},
      {"digest alone", digest, digest},
      {"upper case", upper + " *geoip.dat\r\n", digest},
      {"leading white space of any kind", "\u3000\t\n" + digest + "\u00a0geoip.dat", digest},
      {"63 digits", digest.substr(1) + "  geoip.dat\n", std::nullopt},
      {"65 digits", digest + "0  geoip.dat\n", std::nullopt},
      {"not hex", std::string(64, 'g'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir work;
    std::vector<std::pair<std::string, std::string>> calls;
    // The downloader records its arguments and writes the case's text where it was told to,
    // standing in for a real download.
    Downloader downloader = [&](const std::string& url, const std::string& destination) -> Status {
      calls.emplace_back(url, destination);
      testing::write_file(destination, c.file);
      return {};
    };
    auto r = read_remote_checksum("https://mirror.test/base", "geoip.dat", work.path(), downloader);
    ASSERT_EQ(calls.size(), 1u);
    // The checksum lives beside the data file as its name plus ".sha256sum" and is saved under
    // that name in the work folder.
    EXPECT_EQ(calls[0].first, "https://mirror.test/base/geoip.dat.sha256sum");
    EXPECT_EQ(calls[0].second, work.file("geoip.dat.sha256sum"));
    if (c.result) {
      ASSERT_TRUE(r.ok()) << c.label;
      EXPECT_EQ(*r, *c.result) << c.label;
    } else {
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error(), pick_text(kRuleChecksumUnreadable)) << c.label;
    }
  }

  TempDir work;
  const std::string refused = "refused";
  auto failed = read_remote_checksum(
      "https://m.test", "geoip.dat", work.path(),
      [&](const std::string&, const std::string&) -> Status { return fail(refused); });
  ASSERT_FALSE(failed.ok());
  // The downloader's own error is passed through unchanged rather than replaced with the checksum
  // message.
  EXPECT_EQ(failed.error(), refused);
  // A downloader that succeeds without writing anything leaves nothing to read.
  auto nothing =
      read_remote_checksum("https://m.test", "geoip.dat", work.path(),
                           [](const std::string&, const std::string&) -> Status { return {}; });
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), pick_text(kRuleChecksumUnreadable));
}

TEST(AnnouncedLength, ReadsTheFinalSuccessfulResponse) {
  struct Case {
    const char* label;
    std::string dump;
    uint64_t length;
  };
  // Header names match in any case, with spaces around the name and value and a leading "+"
  // allowed. Only the last response counts, and it must have a three-digit 2xx status. The first
  // Content-Length wins. Malformed, negative or overflowing values give 0, the largest 64-bit
  // value is taken, and a dump cut off mid-line is still read.
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: x\r\nContent-Length: 245\r\n\r\n", 245},
      {"http/2", "HTTP/2 200\r\ncontent-length: 7\r\n\r\n", 7},
      {"name in any case with spaces", "HTTP/1.1 206 Partial\r\n  CONTENT-Length  :  +12 \r\n\r\n",
       12},
      {"redirect then answer",
       "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 "
       "OK\r\nContent-Length: 99\r\n\r\n",
       99},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 3},
      {"final answer not 2xx",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: "
       "9\r\n\r\n",
       0},
      {"first of two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Length: 9\r\n\r\n",
       8},
      {"no length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"empty value", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 0},
      {"malformed value", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", 0},
      {"negative value", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0},
      {"largest value", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
       UINT64_MAX},
      {"overflow", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", 0},
      {"status 2000 is no 2xx", "HTTP/1.1 2000 Odd\r\nContent-Length: 4\r\n\r\n", 0},
      {"unfinished dump", "HTTP/1.1 200 OK\r\nContent-Length: 6", 6},
      {"no response yet", "", 0},
      {"no status line", "Content-Length: 5\r\n\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(announced_length(c.dump), c.length) << c.label;
}

TEST(ProgressEvent, PayloadKeysInOrderAndNoSinkIsFine) {
  std::vector<std::string> seen;
  ProgressSink sink = [&](const JsonValue& payload) { seen.push_back(to_json_text(payload)); };
  // Keys come out in the order phase, file, downloaded, total.
  progress_event(sink, "geoip.dat", 10, 245);
  JsonValue phase = JsonValue::object();
  phase.set("phase", json_string("validating"));
  emit_progress(sink, phase);
  // A default-constructed sink is simply skipped, for both kinds of event.
  progress_event(ProgressSink(), "geoip.dat", 1, 2);
  emit_progress(ProgressSink(), phase);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"phase":"downloading","file":"geoip.dat","downloaded":10,"total":245})",
                      R"({"phase":"validating"})"}));
}

// Downloads through the real curl from a loopback HTTPS server.
class RuleDownload : public ::testing::Test {
 protected:
  RuleSource source;
  TempDir work{"qorvane-rule-work"};
  // Members initialise in declaration order, so source and its CA file exist before this override
  // names ca_file.
  EnvOverride env{{"CURL_CA_BUNDLE", source.ca_file}, {"QORVANE_LANG", "en"}};
  std::vector<JsonValue> events;

  DownloadProgress progress(const std::string& name) {
    return DownloadProgress{[this](const JsonValue& p) { events.push_back(p); }, name};
  }
  // The value of get is used without a check, so every event read here must have the key.
  static uint64_t field(const JsonValue& event, const char* key) {
    return event.get(key)->as_unsigned();
  }
};

TEST_F(RuleDownload, FetchesOverHttpsAndRefusesEverythingElse) {
  const std::string bytes = testing::rule_fixture("good", "geoip.dat");
  source.serve_bytes("geoip.dat", bytes);
  testing::TestServer plain;
  plain.on("/base/geoip.dat", RuleSource::answer(bytes));
  plain.start();
  source.server.on("/to-http", ScriptedAnswer::redirect(plain.url("/base/geoip.dat")));
  // A redirect that stays on https is followed, as the download into "b" shows.
  source.server.on("/to-https", ScriptedAnswer::redirect(source.base() + "/geoip.dat", 301));

  ASSERT_TRUE(download_rule_file(source.base() + "/geoip.dat", work.file("a")).ok());
  EXPECT_EQ(work.read("a"), bytes);
  ASSERT_TRUE(download_rule_file(source.server.url("/to-https"), work.file("b")).ok());
  EXPECT_EQ(work.read("b"), bytes);

  struct Case {
    const char* label;
    std::string url;
  };
  const std::vector<Case> refused = {
      {"http address", plain.url("/base/geoip.dat")},
      {"redirect to http", source.server.url("/to-http")},
      {"404", source.base() + "/missing.dat"},
  };
  for (const auto& c : refused) {
    for (bool with_progress : {false, true}) {
      auto options =
          with_progress ? std::optional<DownloadProgress>(progress("geoip.dat")) : std::nullopt;
      // A fetcher that always returns nullopt keeps any size lookup off the network.
      Status r = download_rule_file(c.url, work.file("c"), options,
                                    [](const std::string&) { return std::nullopt; });
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error(), pick_text(kRuleDownloadFailed)) << c.label;
    }
  }
  // The plain server saw no request, so neither the http address nor the redirect to it was
  // followed.
  EXPECT_EQ(plain.request_count(), 0u);

  // Untrusted without the test CA.
  EnvOverride untrusted{{"CURL_CA_BUNDLE", std::nullopt}};
  // Without the CA bundle the certificate of the loopback server is not trusted.
  EXPECT_FALSE(download_rule_file(source.base() + "/geoip.dat", work.file("d")).ok());
}

TEST_F(RuleDownload, ProgressWithoutAnyLengthEndsWithTheSizeTwice) {
  // A chunked body has no Content-Length. Three 1000-byte chunks 200 ms apart leave time for
  // progress events in between.
  ScriptedAnswer slow = RuleSource::answer(std::string(3000, 'x'));
  slow.chunked = true;
  slow.chunk_size = 1000;
  slow.delay_between_chunks = 200ms;
  source.server.on("/base/geosite.dat", slow);

  Status r =
      download_rule_file(source.base() + "/geosite.dat", work.file("geosite.dat"),
                         progress("geosite.dat"), [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(r.ok());
  ASSERT_GE(events.size(), 3u);
  // Every event but the last has total 0, since no length is ever announced.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(*events[i].get_string("phase"), "downloading");
    EXPECT_EQ(*events[i].get_string("file"), "geosite.dat");
    EXPECT_EQ(field(events[i], "total"), 0u) << i;
    EXPECT_LE(field(events[i], "downloaded"), 3000u);
  }
  EXPECT_EQ(field(events.front(), "downloaded"), 0u);
  // The final event reports the bytes actually received as both downloaded and total.
  EXPECT_EQ(field(events.back(), "downloaded"), 3000u);
  EXPECT_EQ(field(events.back(), "total"), 3000u);
  // curl's header dump stays beside the file for the caller's work folder to take.
  EXPECT_TRUE(work.exists("geosite.dat.headers"));
}

TEST_F(RuleDownload, ProgressTotalFromTheHeadersOrFromThePinnedSize) {
  // Not chunked, so the 2000-byte length is announced in the headers before the 500-byte pieces
  // arrive.
  ScriptedAnswer slow = RuleSource::answer(std::string(2000, 'y'));
  slow.chunk_size = 500;
  slow.delay_between_chunks = 200ms;
  source.server.on("/base/geoip.dat", slow);
  ASSERT_TRUE(download_rule_file(source.base() + "/geoip.dat", work.file("geoip.dat"),
                                 progress("geoip.dat"),
                                 [](const std::string&) { return std::nullopt; })
                  .ok());
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(field(events.front(), "total"), 0u);  // before any header arrived
  bool saw_partial = false;
  for (const auto& e : events)
    saw_partial = saw_partial || (field(e, "total") == 2000 && field(e, "downloaded") < 2000);
  EXPECT_TRUE(saw_partial);

  // With a pinned base the API's size is the total from the first line on.
  EnvOverride settings{
      {"QORVANE_GEODATA_CDN_HOST", "127.0.0.1:" + std::to_string(source.server.port())},
      {"QORVANE_GEODATA_API_HOST", "api.test"},
      {"QORVANE_GEODATA_OWNER", "o"},
      {"QORVANE_GEODATA_REPOSITORY", "r"}};
  const std::string url = std::string("https://127.0.0.1:") + std::to_string(source.server.port()) +
                          "/gh/o/r@" + kCommit + "/geoip.dat";
  source.server.on(std::string("/gh/o/r@") + kCommit + "/geoip.dat", RuleSource::answer("12345"));
  FakeFetcher fake;
  // The API reports 777 bytes while the body is only 5, which makes the two sources of the total
  // easy to tell apart.
  fake.answers[std::string("https://api.test/repos/o/r/contents/geoip.dat?ref=") + kCommit] =
      R"({"size":777})";
  events.clear();
  ASSERT_TRUE(
      download_rule_file(url, work.file("pinned"), progress("geoip.dat"), fake.fetcher()).ok());
  ASSERT_GE(events.size(), 2u);
  // The pinned size is used as the total before the end; the last event replaces it with the 5
  // bytes actually received.
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(field(events[i], "total"), 777u);
  EXPECT_EQ(field(events.back(), "total"), 5u);
  EXPECT_EQ(field(events.back(), "downloaded"), 5u);
}

TEST_F(RuleDownload, DeadlineKillsCurlAndSaysTimedOut) {
  ScriptedAnswer stalled = RuleSource::answer(std::string(100, 'z'));
  // The headers are held back for 10 s, far past the 400 ms deadline.
  stalled.delay_before_headers = 10s;
  source.server.on("/base/geoip.dat", stalled);
  DownloadProgress p = progress("geoip.dat");
  p.deadline = 400ms;
  auto start = std::chrono::steady_clock::now();
  Status r = download_rule_file(source.base() + "/geoip.dat", work.file("geoip.dat"), p,
                                [](const std::string&) { return std::nullopt; });
  // Well under the 10 s stall, so the deadline cut the download short rather than the server
  // finishing.
  EXPECT_LT(testing::seconds_since(start), 3.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), pick_text(kRuleDownloadTimedOut));
  EXPECT_EQ(r.error(), "Download timed out. Please try again later.");
  // curl was reaped: this process has no child left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  source.server.stop();
}

// An endless or oversized body is stopped at its limit instead of filling
// the disk: the given ceiling, four times the API's size for a pinned file,
// a small one for checksum files.
TEST_F(RuleDownload, BodiesPastTheirLimitAreStopped) {
  // A 1 MiB ceiling is passed explicitly to download_rule_file below.
  const uint64_t limit = uint64_t{1} << 20;
  ScriptedAnswer endless = RuleSource::answer(std::string(64 << 10, 'e'));
  endless.endless = true;
  // "announced" exceeds the limit by one byte in its Content-Length, "unannounced" by one byte in
  // a chunked body, and "fits" is exactly the limit.
  ScriptedAnswer unannounced = RuleSource::answer(std::string(limit + 1, 'u'));
  unannounced.chunked = true;
  source.server.on("/base/endless", endless);
  source.server.on("/base/announced", RuleSource::answer(std::string(limit + 1, 'a')));
  source.server.on("/base/unannounced", unannounced);
  source.server.on("/base/fits", RuleSource::answer(std::string(limit, 'f')));
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {
      {"/base/endless", true},
      {"/base/announced", true},
      {"/base/unannounced", true},
      {"/base/fits", false},
  };
  const Fetcher no_size = [](const std::string&) { return std::nullopt; };
  for (const auto& c : cases) {
    for (bool with_progress : {false, true}) {
      SCOPED_TRACE(c.path);
      SCOPED_TRACE(with_progress ? "with progress" : "without progress");
      auto options =
          with_progress ? std::optional<DownloadProgress>(progress("geoip.dat")) : std::nullopt;
      // c.path + 6 skips "/base/". The "-p" suffix keeps the runs with and without progress in
      // separate files.
      const std::string to = work.file(std::string(c.path + 6) + (with_progress ? "-p" : ""));
      Status r = download_rule_file(source.base(c.path), to, options, no_size, limit);
      if (c.refused) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), pick_text(kRuleDownloadTooLarge));
      } else {
        EXPECT_TRUE(r.ok()) << r.error();
      }
    }
  }
  // curl was reaped every time.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  source.server.on("/base/geoip.dat.sha256sum",
                   RuleSource::answer(std::string(kChecksumFileCeiling + 1, 'a')));
  // The checksum file is one byte over kChecksumFileCeiling and is refused with the same message
  // as an oversized data file.
  Status sum = download_checksum_file(source.base() + "/geoip.dat.sha256sum", work.file("sum"));
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error(), pick_text(kRuleDownloadTooLarge));

  // A pinned file may be four times the size the API gives for it.
  EnvOverride settings{
      {"QORVANE_GEODATA_CDN_HOST", "127.0.0.1:" + std::to_string(source.server.port())},
      {"QORVANE_GEODATA_API_HOST", "api.test"},
      {"QORVANE_GEODATA_OWNER", "o"},
      {"QORVANE_GEODATA_REPOSITORY", "r"}};
  FakeFetcher fake;
  // The API gives 1000 bytes for both files, so 4000 (four times that) is accepted and 4001 is
  // refused.
  for (const char* name : {"geoip.dat", "geosite.dat"})
    fake.answers[std::string("https://api.test/repos/o/r/contents/") + name + "?ref=" + kCommit] =
        R"({"size":1000})";
  const std::string pinned = std::string("/gh/o/r@") + kCommit;
  source.server.on(pinned + "/geoip.dat", RuleSource::answer(std::string(4000, 'p')));
  source.server.on(pinned + "/geosite.dat", RuleSource::answer(std::string(4001, 'p')));
  EXPECT_TRUE(download_rule_file(source.base(pinned) + "/geoip.dat", work.file("p1"),
                                 progress("geoip.dat"), fake.fetcher())
                  .ok());
  Status over = download_rule_file(source.base(pinned) + "/geosite.dat", work.file("p2"),
                                   progress("geosite.dat"), fake.fetcher());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(),
            "The rule data file is larger than allowed; the download was stopped. The existing "
            "rule data was not changed.");
}

TEST_F(RuleDownload, FetchTextGivesJsonObjectsOnly) {
  source.server.on("/object", ScriptedAnswer::json(R"({"sha":"x"})"));
  source.server.on("/array", ScriptedAnswer::json("[1]"));
  source.server.on("/broken", ScriptedAnswer::json("{"));
  // Even a JSON object is refused when it comes with status 404.
  source.server.on("/missing", ScriptedAnswer::json(R"({"message":"Not Found"})", 404));
  auto object = fetch_text(source.server.url("/object"));
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(*object->get_string("sha"), "x");
  for (const char* path : {"/array", "/broken", "/missing"})
    EXPECT_EQ(fetch_text(source.server.url(path)), std::nullopt) << path;
  testing::TestServer plain;
  plain.on("/object", ScriptedAnswer::json(R"({"sha":"x"})"));
  plain.start();
  EXPECT_EQ(fetch_text(plain.url("/object")), std::nullopt);
  // The plain server saw no request, so fetch_text refuses http before connecting.
  EXPECT_EQ(plain.request_count(), 0u);
}

}  // namespace
}  // namespace qorvane
