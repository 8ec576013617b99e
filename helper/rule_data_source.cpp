/*
 * Downloads rule data files over https with curl child processes. The hosts, owner and repository
 * come from the environment with defaults. The default base's "@release" can be pinned to a commit
 * through the API, and the API's size for a pinned file caps its download. The checksum file is
 * read, and SHA-256 digests are computed with OpenSSL. A download without progress runs under
 * run_with_deadline with a cancel predicate. With progress, curl is started detached and polled
 * every 150 ms through the size of its output file and its dumped headers. Every failure maps to
 * one localized message.
 */
#include "helper/rule_data_source.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "base/file_io.h"
#include "base/process.h"
#include "base/unicode.h"
#include "helper/core_control.h"
#include "helper/settings.h"
#include "helper/stop_request.h"
#include "model/regex.h"
#include "model/url.h"

namespace qorvane {

const TextPair kRuleDownloadFailed{
    "下载失败，请检查网络后重试。原规则库未修改。",
    "Download failed. Check your network and try again. The existing rule data was "
    "not changed."};
const TextPair kRuleDownloadTimedOut{"下载超时，请稍后重试。",
                                     "Download timed out. Please try again later."};
const TextPair kRuleChecksumUnreadable{
    "无法读取规则库校验值，原规则库未修改。",
    "Could not read the rule data checksum. The existing rule data was not "
    "changed."};
const TextPair kRuleDownloadTooLarge{
    "规则库文件超出大小上限，已停止下载。原规则库未修改。",
    "The rule data file is larger than allowed; the download was stopped. The existing rule "
    "data was not changed."};
const TextPair kRuleBaseRefused{
    "GEODATA_BASE 必须是 https:// 地址。原规则库未修改。",
    "GEODATA_BASE must be an https:// address. The existing rule data was not changed."};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kProgressInterval{150};

// Both the length and lowercase digits are required, so "ABCD" is refused. read_remote_checksum
// lowercases before it checks.
bool is_lower_hex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  // pos skips past the inserted text, so a replacement that contains from cannot loop. For
  // example, "\r\n" to "\n" ends after one pass.
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string api_base(const RuleDataSettings& s) {
  return "https://" + s.api_host + "/repos/" + s.owner + "/" + s.repository;
}

// curl's exit code for a body whose announced size passes --max-filesize.
constexpr int kCurlFileTooLarge = 63;

// Every request refuses anything but https, on the first hop and after
// redirects. --max-filesize refuses an announced size at once; a body of
// unknown size is watched by the caller.
std::vector<std::string> download_arguments(const std::string& url, const std::string& destination,
                                            uint64_t limit) {
  // -f makes an HTTP error status a non-zero exit, -L follows redirects, and --retry 2 retries
  // transient failures.
  return {"-fLsS",
          "--connect-timeout",
          "20",
          "--max-time",
          "180",
          "--retry",
          "2",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--max-filesize",
          std::to_string(limit),
          url,
          "-o",
          destination};
}

// The limit of a file the API gave a size for (0: none given).
uint64_t size_limit(uint64_t pinned, uint64_t ceiling) {
  if (pinned == 0) return ceiling;
  // For example, pinned 0 gives the ceiling. Otherwise the pinned size times kPinnedSizeMultiple
  // is used, saturating at UINT64_MAX instead of wrapping.
  return pinned > UINT64_MAX / kPinnedSizeMultiple ? UINT64_MAX : pinned * kPinnedSizeMultiple;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  // A file that does not exist yet counts as 0 bytes, so progress starts at 0 before curl creates
  // it.
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The first line of the header block whose name is Content-Length, as a number.
uint64_t content_length_of(std::string_view block) {
  size_t start = 0;
  // The <= lets a block that ends right after a newline visit one empty last line. A line with no
  // colon compares the whole trimmed line as the name.
  while (start <= block.size()) {
    size_t end = block.find('\n', start);
    std::string_view line =
        block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t colon = line.find(':');
    std::string_view name = trim_unicode_space(line.substr(0, colon));
    // The name is compared case-insensitively, so "content-length: 42" matches.
    if (ascii_lower(name) == "content-length") {
      std::string_view value = colon == std::string_view::npos
                                   ? std::string_view()
                                   : trim_unicode_space(line.substr(colon + 1));
      if (!value.empty() && value[0] == '+') value.remove_prefix(1);
      // An empty or non-numeric value gives 0 (unknown). Later lines are not searched.
      if (value.empty()) return 0;
      uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return 0;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // The overflow is checked before the multiply-add. A length above UINT64_MAX gives 0.
        if (n > (UINT64_MAX - digit) / 10) return 0;
        n = n * 10 + digit;
      }
      return n;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}

std::string hex_of(const unsigned char* digest, unsigned int length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first, so byte 0x0f becomes "0f".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xF]);
  }
  return hex;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Reaping after SIGKILL leaves no zombie child behind.
  reap_child(pid);
}

Status download_with_progress(const std::string& url, const std::string& destination,
                              const DownloadProgress& progress, const Fetcher& fetcher,
                              uint64_t ceiling) {
  // This is 0 unless the URL is a pinned, known rule file whose size the API reports.
  const uint64_t expected = pinned_file_size(fetcher, url);
  progress_event(progress.sink, progress.file, 0, expected);
  const uint64_t limit = size_limit(expected, ceiling);
  std::vector<std::string> arguments = download_arguments(url, destination, limit);
  // curl dumps the response headers into this file beside the destination. The loop reads the
  // announced length from it.
  const std::string headers = destination + ".headers";
  arguments.push_back("--dump-header");
  arguments.push_back(headers);

  // Progress is read from the files curl writes, so it needs no pipe.
  StartResult started = start_detached(kCurlProgram, arguments, DetachedStart{});
  if (!started.ok()) return fail(pick_text(kRuleDownloadFailed));
  const pid_t pid = started.pid;
  const auto deadline = Clock::now() + progress.deadline;

  int status = 0;
  for (;;) {
    uint64_t total = expected;
    // Without an API size, the total is the final response's Content-Length as curl writes the
    // headers. It is 0 while still unknown.
    if (total == 0) total = announced_length(read_text_lossy(headers).value_or(std::string()));
    const uint64_t downloaded = file_size(destination);
    progress_event(progress.sink, progress.file, downloaded, total);
    // This catches a body of unannounced size that grows past the limit, which --max-filesize
    // cannot stop.
    if (downloaded > limit) {
      kill_and_reap(pid);
      return fail(pick_text(kRuleDownloadTooLarge));
    }

    // WNOHANG returns 0 while curl still runs.
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    while (ended < 0 && errno == EINTR) ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0) return fail(pick_text(kRuleDownloadFailed));  // not our child any more: nothing to reap
    if (stop_requested()) {
      kill_and_reap(pid);
      return fail(pick_text(kRuleDownloadFailed));
    }
    // The deadline is checked after the exit check, so a curl that finished just in time still
    // counts as done.
    if (Clock::now() >= deadline) {
      kill_and_reap(pid);
      return fail(pick_text(kRuleDownloadTimedOut));
    }
    std::this_thread::sleep_for(kProgressInterval);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCurlFileTooLarge)
    return fail(pick_text(kRuleDownloadTooLarge));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(pick_text(kRuleDownloadFailed));
  uint64_t size = file_size(destination);
  // The body may have grown after the last poll, so the size is checked once more.
  if (size > limit) return fail(pick_text(kRuleDownloadTooLarge));
  // The closing event reports downloaded equal to total.
  progress_event(progress.sink, progress.file, size, size);
  return {};
}

}  // namespace

RuleDataSettings rule_data_settings() {
  // Each field comes from its environment variable, falling back to the built-in default.
  return RuleDataSettings{
      environment_setting("QORVANE_GEODATA_CDN_HOST", "cdn.jsdelivr.net"),
      environment_setting("QORVANE_GEODATA_API_HOST", "api.github.com"),
      environment_setting("QORVANE_GEODATA_OWNER", "MetaCubeX"),
      environment_setting("QORVANE_GEODATA_REPOSITORY", "meta-rules-dat"),
  };
}

std::string default_rule_data_base() {
  RuleDataSettings s = rule_data_settings();
  // The "@release" suffix may later be replaced by a commit in resolve_release_commit.
  return "https://" + s.content_host + "/gh/" + s.owner + "/" + s.repository + "@release";
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failing digest aborts the process instead of returning a wrong hash.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    std::abort();
  return hex_of(digest, length);
}

std::optional<std::string> sha256_file_hex(const std::string& path) {
  int error = 0;
  // The file is opened through open_regular_file with kRuleFileCeiling. The error code is not used
  // here.
  int fd = open_regular_file(path, kRuleFileCeiling, error);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) std::abort();
  std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      // A file that grows past the ceiling while it is read.
      total += static_cast<uint64_t>(n);
      if (total > kRuleFileCeiling) {
        ::close(fd);
        return std::nullopt;
      }
      EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) std::abort();
  return hex_of(digest, length);
}

std::optional<JsonValue> fetch_text(const std::string& url) {
  // The outer deadline of 20 s lies above curl's own 15 s, and stop_requested cancels the run
  // early.
  RunOutcome run = run_with_deadline(kCurlProgram,
                                     {"-fLsS", "--connect-timeout", "8", "--max-time", "15",
                                      "--proto", "=https", "--proto-redir", "=https", url},
                                     20, stop_requested);
  if (!run.exited || run.code != 0 || run.timed_out || run.cancelled) return std::nullopt;
  auto document = parse_json(run.output);
  // Only a JSON object counts. An array or a parse failure gives nullopt.
  if (!document || !document->is_object()) return std::nullopt;
  return std::move(document).value();
}

std::string rule_data_base() {
  std::string base = environment_value("GEODATA_BASE").value_or(default_rule_data_base());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool is_https_base(const std::string& base) {
  constexpr std::string_view kScheme = "https://";
  if (base.size() <= kScheme.size() || ascii_lower(base.substr(0, kScheme.size())) != kScheme)
    return false;
  auto url = parse_http_url(base);
  return url && url->scheme == "https";
}

std::string resolve_release_commit(const std::string& base, const Fetcher& fetcher) {
  const std::string fallback = default_rule_data_base();
  // Only the default base is pinned. A GEODATA_BASE of its own is used unchanged.
  if (base != fallback) return base;
  auto answer = fetcher(api_base(rule_data_settings()) + "/commits/release");
  const std::string* sha = answer ? answer->get_string("sha") : nullptr;
  // If the API is unreachable or the sha is invalid, "@release" is kept.
  if (sha == nullptr || !is_lower_hex(*sha, 40)) return fallback;
  // For example, ".../meta@release" becomes ".../meta@" followed by the 40 commit digits.
  return replace_every(base, "@release", "@" + *sha);
}

uint64_t pinned_file_size(const Fetcher& fetcher, const std::string& url) {
  // The default base up to its "@", 40 digits of a commit, "/" and one of the names.
  std::string prefix = default_rule_data_base();
  // "release" is cut off but "@" is kept, so the commit digits follow the prefix directly.
  prefix.resize(prefix.size() - std::string_view("release").size());
  // The 41 covers the 40 commit digits and the "/", which also guarantees that rest[0] exists.
  if (url.size() < prefix.size() + 41 || url.compare(0, prefix.size(), prefix) != 0) return 0;
  std::string_view commit = std::string_view(url).substr(prefix.size(), 40);
  std::string_view rest = std::string_view(url).substr(prefix.size() + 40);
  if (!is_lower_hex(commit, 40) || rest[0] != '/') return 0;
  std::string_view name = rest.substr(1);
  bool known = false;
  // The name must equal one of kRuleDataNames exactly, so a deeper path yields no pin.
  for (std::string_view n : kRuleDataNames) known = known || n == name;
  if (!known) return 0;

  auto answer = fetcher(api_base(rule_data_settings()) + "/contents/" + std::string(name) +
                        "?ref=" + std::string(commit));
  const JsonValue* size = answer ? answer->get("size") : nullptr;
  // A negative, signed or fractional size counts as no size given, which is 0.
  if (size == nullptr || !size->is_integer() ||
      size->number_kind() != JsonValue::NumberKind::Unsigned)
    return 0;
  return size->as_unsigned();
}

Result<std::string> read_remote_checksum(const std::string& base, std::string_view name,
                                         const std::string& work, const Downloader& downloader) {
  const std::string file = std::string(name) + ".sha256sum";
  const std::string local = join_path(work, file);
  Status fetched = downloader(base + "/" + file, local);
  if (!fetched) return fail(fetched.error());

  // The usual line is the digest, white space and the file name.
  std::string text = read_text_lossy(local).value_or(std::string());
  size_t pos = 0;
  while (pos < text.size()) {
    // unicode_space_at returns the byte length of a space at pos, or 0. This loop skips the
    // leading white space.
    size_t space = unicode_space_at(text, pos);
    if (space == 0) break;
    pos += space;
  }
  size_t end = pos;
  while (end < text.size() && unicode_space_at(text, end) == 0) next_code_point(text, end);
  // Uppercase hex digits are accepted by lowercasing them before the check.
  std::string digest = ascii_lower(std::string_view(text).substr(pos, end - pos));
  if (!is_lower_hex(digest, 64)) return fail(pick_text(kRuleChecksumUnreadable));
  return digest;
}

Status download_rule_file(const std::string& url, const std::string& destination,
                          const std::optional<DownloadProgress>& progress, const Fetcher& fetcher,
                          uint64_t ceiling) {
  if (progress) return download_with_progress(url, destination, *progress, fetcher, ceiling);
  // The predicate is polled during the run, so a body of unannounced size is stopped once it
  // passes the ceiling.
  auto oversized = [&destination, ceiling] { return file_size(destination) > ceiling; };
  RunOutcome run = run_with_deadline(kCurlProgram, download_arguments(url, destination, ceiling),
                                     600, [&] { return stop_requested() || oversized(); });
  // A cancel without a stop request can only come from oversized. Size limits are checked before
  // the generic failure, so they get their own message.
  if ((run.cancelled && !stop_requested()) || (run.exited && run.code == kCurlFileTooLarge) ||
      oversized())
    return fail(pick_text(kRuleDownloadTooLarge));
  if (!run.exited || run.code != 0 || run.timed_out || run.cancelled)
    return fail(pick_text(kRuleDownloadFailed));
  return {};
}

Status download_checksum_file(const std::string& url, const std::string& destination) {
  // Checksum files have their own ceiling and no progress events.
  return download_rule_file(url, destination, std::nullopt, fetch_text, kChecksumFileCeiling);
}

uint64_t announced_length(std::string_view header_dump) {
  // CRLF is normalized so that a blank line between blocks is always "\n\n".
  std::string text = replace_every(std::string(header_dump), "\r\n", "\n");
  // After redirects the last block that starts a response is the final answer.
  std::string_view view(text);
  std::string_view last;
  bool found = false;
  size_t start = 0;
  for (;;) {
    size_t end = view.find("\n\n", start);
    std::string_view block =
        view.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only blocks that start a response count. Any other block is skipped.
    if (block.substr(0, 5) == "HTTP/") {
      last = block;
      found = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  if (!found) return 0;
  // Only a final 2xx answer yields a length. For example, "HTTP/2 200" matches, while a last
  // "HTTP/1.1 302" or "HTTP/1.1 404" gives 0.
  static const Regex kSuccess(R"(^HTTP/\S+\s+2\d\d\b)");
  if (!kSuccess.matches_somewhere(last)) return 0;
  return content_length_of(last);
}

void progress_event(const ProgressSink& sink, std::string_view file, uint64_t downloaded,
                    uint64_t total) {
  // Without a sink, no payload is built.
  if (!sink) return;
  JsonValue payload = JsonValue::object();
  payload.set("phase", json_string("downloading"));
  payload.set("file", json_string(std::string(file)));
  payload.set("downloaded", JsonValue::unsigned_integer(downloaded));
  payload.set("total", JsonValue::unsigned_integer(total));
  sink(payload);
}

void emit_progress(const ProgressSink& sink, const JsonValue& payload) {
  if (sink) sink(payload);
}

}  // namespace qorvane
