// Where rule data comes from and how it is fetched: the download base (pinned
// to the release branch's commit when it is the default one), the published
// checksums, downloads through the system's curl over https only, progress
// read from the growing file and curl's header dump, and SHA-256 digests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "runtime/files.h"

namespace qorvane {

extern const TextPair kRuleDownloadFailed;      // curl failed, could not start, or hit its deadline
extern const TextPair kRuleDownloadTimedOut;    // a download with progress passed its deadline
extern const TextPair kRuleChecksumUnreadable;  // the checksum file holds no digest
extern const TextPair kRuleDownloadTooLarge;    // a body went past its size limit
extern const TextPair kRuleBaseRefused;         // GEODATA_BASE is not an https address

// Size limits of downloads, far above what is published, so that an endless
// or oversized body cannot fill the runtime folder's disk: a file whose size
// the code-hosting API gives may grow to kPinnedSizeMultiple times that
// size, any other data file to kRuleFileCeiling, a checksum file to
// kChecksumFileCeiling.
inline constexpr uint64_t kPinnedSizeMultiple = 4;
inline constexpr uint64_t kRuleFileCeiling = uint64_t{128} << 20;
inline constexpr uint64_t kChecksumFileCeiling = uint64_t{64} << 10;

// The three files, in the order they are always handled.
using runtime::kRuleDataNames;

// The public rule-data repository and the services that serve it. Each has a
// built-in default and an environment override (an empty or non-UTF-8 value
// keeps the default).
struct RuleDataSettings {
  std::string
      content_host;        // QORVANE_GEODATA_CDN_HOST: the content network serving repository files
  std::string api_host;    // QORVANE_GEODATA_API_HOST: the code-hosting service's REST API
  std::string owner;       // QORVANE_GEODATA_OWNER: the repository's owner
  std::string repository;  // QORVANE_GEODATA_REPOSITORY: the repository's name
};
RuleDataSettings rule_data_settings();

// "https://HOST/gh/OWNER/REPO@release" from the settings.
std::string default_rule_data_base();

// Receives progress payloads; empty = none.
using ProgressSink = std::function<void(const JsonValue& payload)>;
// URL to its JSON object; none on any failure.
using Fetcher = std::function<std::optional<JsonValue>(const std::string& url)>;
// URL and destination path to success or a message.
using Downloader = std::function<Status(const std::string& url, const std::string& destination)>;

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The digest of a file's bytes, read in pieces; none when it cannot be read:
// anything but a regular file of at most kRuleFileCeiling bytes, opened
// without blocking.
std::optional<std::string> sha256_file_hex(const std::string& path);

// A small JSON answer over https; none unless curl succeeds with an object.
std::optional<JsonValue> fetch_text(const std::string& url);

// GEODATA_BASE (when set and valid UTF-8) or the default base, without trailing "/".
std::string rule_data_base();

// A base that may go to curl: an address beginning with "https://" that
// reads as an https URL. Anything else (a value beginning with "-" would be
// taken as an option) is refused before a request is made.
bool is_https_base(const std::string& base);

// The default base pinned to the release branch's current commit; any other
// base, or a commit that cannot be learnt, is returned unchanged.
std::string resolve_release_commit(const std::string& base, const Fetcher& fetcher);

// The byte size the code-hosting API gives for a file of a pinned base; 0 = unknown.
uint64_t pinned_file_size(const Fetcher& fetcher, const std::string& url);

// The digest published as base/name.sha256sum, fetched into work.
Result<std::string> read_remote_checksum(const std::string& base, std::string_view name,
                                         const std::string& work, const Downloader& downloader);

// With progress: payloads go to sink for the file named file.
struct DownloadProgress {
  ProgressSink sink;
  std::string file;
  std::chrono::milliseconds deadline{600'000};  // curl is killed after this; tests shorten it
};

// Downloads url to destination. Without progress curl runs under a 600 s
// deadline; with progress it is polled every 150 ms and its header dump gives
// the total when the API did not. A stop request ends curl at once, and so
// does a body past its limit: kPinnedSizeMultiple times the API's size when
// the API gives one (with progress), else ceiling.
Status download_rule_file(const std::string& url, const std::string& destination,
                          const std::optional<DownloadProgress>& progress = std::nullopt,
                          const Fetcher& fetcher = fetch_text, uint64_t ceiling = kRuleFileCeiling);

// The production downloader of checksum files: download_rule_file without
// progress, limited to kChecksumFileCeiling.
Status download_checksum_file(const std::string& url, const std::string& destination);

// The length the final response of a header dump announces; 0 when it is not a
// 2xx answer or carries no usable Content-Length.
uint64_t announced_length(std::string_view header_dump);

// {phase: "downloading", file, downloaded, total} to the sink, when one is set.
void progress_event(const ProgressSink& sink, std::string_view file, uint64_t downloaded,
                    uint64_t total);
// Any payload to the sink, when one is set.
void emit_progress(const ProgressSink& sink, const JsonValue& payload);

}  // namespace qorvane
