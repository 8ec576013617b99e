/*
 * Measures the real download speed of one node. The effective node file is loaded, the chain
 * proxies are appended when the chain exit is asked for, and the name must be in the resulting
 * list. A private core session is then started on a free local port, and curl fetches the sample
 * through that port under a deadline. The session is closed before the outcome is judged. Finally
 * curl's write-out is split into words, parsed strictly, and turned into the JSON result.
 */
#include "helper/download_test.h"

#include <cmath>

#include "base/file_io.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "helper/settings.h"
#include "helper/test_session.h"
#include "model/chain.h"
#include "model/node_store.h"
#include "model/session_config.h"
#include "model/subscription_body.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

const TextPair kChainOff{"链式代理未开启", "Chain proxy is off"};
const TextPair kNodesChanged{"订阅节点已变化，请重新检测",
                             "Subscription nodes changed. Test again."};
const TextPair kSessionNotReady{"无法启动隔离测速会话",
                                "Could not start an isolated speed-test session"};
const TextPair kCurlFailed{"下载测速超时或连接失败",
                           "Download test timed out or the connection failed"};
const TextPair kIncomplete{"下载样本未完成", "Download sample incomplete"};

// The words of the text between runs of Unicode white space.
std::vector<std::string> words_of(std::string_view output) {
  // The text is made valid UTF-8 before it is walked code point by code point, so any input bytes
  // can be split.
  std::string text = to_valid_utf8(output);
  std::vector<std::string> words;
  std::string word;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    // next_code_point moves pos past one code point. A word then takes the bytes from start to the
    // new pos, so a multi-byte character is never cut in half.
    char32_t cp = next_code_point(text, pos);
    if (is_unicode_space(cp)) {
      // A run of several spaces adds nothing extra, so "200  1000000" gives two words, not three
      // with an empty one.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text, start, pos - start);
    }
  }
  // The last word has no space after it and is flushed here.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Unsigned 16-bit decimal with an optional leading "+".
std::optional<unsigned> parse_status(std::string_view word) {
  // "+200" gives 200. A lone "+" becomes empty and is refused by the next line.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : word) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The check after each digit stops the value long before unsigned can overflow. For example,
    // "65536" is refused at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// A decimal number: optional sign, digits with an optional fraction, an
// optional exponent.
std::optional<double> parse_decimal(std::string_view word) {
  std::string_view rest = word;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // digits counts the integer and fraction digits together. A lone "." has none and is refused,
  // while ".5" and "5." are both accepted.
  size_t i = 0, digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++exponent;
    // An exponent marker needs at least one digit, so "1e" and "1e+" are refused.
    if (exponent == 0) return std::nullopt;
  }
  // Anything left over is refused, such as "12x" or a second ".".
  if (i != rest.size()) return std::nullopt;
  // The sign was stripped from rest and is applied afterwards. For example, "-1.5e2" converts
  // "1.5e2" to 150 and returns -150.
  double value = nearest_double(rest);
  return negative ? -value : value;
}

JsonValue finite_or_null(double value) {
  return std::isfinite(value) ? JsonValue::floating(value) : JsonValue();
}

}  // namespace

std::vector<std::string> download_curl_arguments(uint16_t proxy_port, const std::string& url) {
  // curl goes through the session's loopback port. Connecting is limited to 6 s and the whole
  // transfer to 12 s.
  return {"-sS", "--proxy", "http://127.0.0.1:" + std::to_string(proxy_port),
          // The empty list exempts no host, whatever no_proxy says.
          "--noproxy", "", "--connect-timeout", "6", "--max-time", "12",
          // Identity keeps the received size equal to the sample size.
          "-H", "Accept-Encoding: identity", "-o", "/dev/null", "-w", kDownloadWriteOut,
          // Brackets and braces in the address are its own characters, never
          // ranges or lists of further addresses.
          "--globoff", url};
}

std::optional<double> parse_download_write_out(std::string_view output) {
  std::vector<std::string> words = words_of(output);
  // The words come in kDownloadWriteOut's order. Any words after the third are ignored.
  if (words.size() < 3) return std::nullopt;
  std::optional<unsigned> status = parse_status(words[0]);
  std::optional<double> size = parse_decimal(words[1]);
  std::optional<double> seconds = parse_decimal(words[2]);
  if (!status || !size || !seconds) return std::nullopt;
  // The size truncated towards zero must be the sample's.
  const double sample = static_cast<double>(kDownloadSampleBytes);
  // For example, "1000000" and "1000000.9" pass. "999999" and "1000001" fail.
  bool complete_size = *size >= sample && *size < sample + 1;
  // The test !(x > 0) also refuses NaN, not just zero and negative times.
  if (*status != 200 || !complete_size || !(*seconds > 0)) return std::nullopt;
  return *seconds;
}

JsonValue download_result(double seconds) {
  const double bytes = static_cast<double>(kDownloadSampleBytes);
  JsonValue result = JsonValue::object();
  result.set("ok", JsonValue::boolean(true));
  // For example, 1,000,000 bytes in 0.5 s give 1e6 / 0.5 / 1e6 = 2.0 megabytes per second.
  result.set("megabytes_per_second", finite_or_null(bytes / seconds / 1e6));
  result.set("bytes", JsonValue::unsigned_integer(kDownloadSampleBytes));
  result.set("seconds", finite_or_null(seconds));
  return result;
}

Result<JsonValue, std::string> run_download_test(const std::string& home, const std::string& name,
                                                 const DownloadOptions& options) {
  auto loaded = load_node_file(join_path(home, runtime::kEffectiveNodesFile));
  if (!loaded) return fail(std::move(loaded).error());
  JsonArray nodes = std::move(loaded).value();
  // Only the chain exit name needs the built chain proxies. Any other name is tested against the
  // plain node list.
  if (name == kChainExitName) {
    auto chain = read_chain_config(home);
    if (!chain) return fail(std::move(chain).error());
    // Asking for the chain exit while chain proxy is off fails here, before any session is
    // started.
    if (!chain_enabled(*chain)) return fail(pick_text(kChainOff));
    auto built =
        build_chain_proxies(nodes, text_field(*chain, "entry"), text_field(*chain, "exit"));
    if (!built) return fail(std::move(built).error());
    for (JsonValue& proxy : *built) nodes.push_back(std::move(proxy));
  }
  bool listed = false;
  for (const JsonValue& node : nodes) listed = listed || node_name(node) == name;
  // A name that is not in the list means the list changed since it was shown, so no session is
  // started for it.
  if (!listed) return fail(pick_text(kNodesChanged));

  uint16_t port = free_local_port();
  auto session = start_session_core(home, runtime::kDownloadSessionPrefix, port,
                                    download_session_config(port, nodes, name), kSessionNotReady);
  if (!session) return fail(std::move(session).error());
  RunOutcome run =
      run_with_deadline(options.curl, download_curl_arguments(port, download_sample_url()),
                        options.curl_deadline_seconds);
  // The session is closed before curl's outcome is looked at. Once it has started, every path
  // below ends it.
  close_test_session(session->core);

  // A non-zero exit, a kill or a timeout all give the connection message. A bad or incomplete
  // write-out gives kIncomplete instead.
  if (!run.exited || run.code != 0 || run.timed_out) return fail(pick_text(kCurlFailed));
  std::optional<double> seconds = parse_download_write_out(run.output);
  if (!seconds) return fail(pick_text(kIncomplete));
  return download_result(*seconds);
}

}  // namespace qorvane
