/*
 * Finds which rule the running core applies to a URL. run notes the log file's size, sends one GET
 * through the core's local proxy with request, then polls readNewLines from that offset until a
 * line for the destination built by target turns up or the log wait ends. Each log line goes
 * through match, which tries two shared regular expressions: an accepted connection, then a failed
 * dial. A line counts only if its source is a loopback address and its destination equals the
 * target. requestHost gives non-ASCII hosts their IDNA form for both the request and the target,
 * so both name the host as the core logs it.
 */
#include "QorvaneUI/RoutingRules/RouteTester.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <thread>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "runtime/files.h"

namespace qorvane::ui::RouteTester {

namespace {

using Clock = std::chrono::steady_clock;

// The only proxy test requests use; errorText names this same port when a connection through it
// fails.
constexpr const char* kProxy = "http://127.0.0.1:7890";

// Compiled here, so threads only ever match against it.
QRegularExpression compiled(const QString& pattern) {
  QRegularExpression expression(pattern);
  expression.optimize();
  return expression;
}

// In accepted, the groups are source, destination, rule type, an optional payload in parentheses,
// the policy, and an optional node in brackets; the line must end in a double quote and optional
// white space.
const QRegularExpression& expression(LogPattern pattern) {
  // Made once, on first use, and shared read-only.
  static const QRegularExpression accepted = compiled(QStringLiteral(
      R"re(\[TCP\] (\S+) --> (\S+) match (\w+)(?:\((.*)\))? using ([^\["]+?)(?:\[(.*)\])?"\s*$)re"));
  // In dialError, the groups are policy, rule type, an optional payload after "/", source,
  // destination and the error text, so the policy comes first here.
  static const QRegularExpression dialError = compiled(QStringLiteral(
      R"re(\[TCP\] dial (\S+) \(match (\w+)(?:/([^)]*))?\) (\S+) --> (\S+) error: (.*)"\s*$)re"));
  return pattern == LogPattern::accepted ? accepted : dialError;
}

// Any byte of 0x80 or above is part of a multi-byte UTF-8 sequence, so one such byte makes the
// host non-ASCII.
bool isAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Any colon in the host is taken as an IPv6 literal: ::1 becomes [::1], so the ":port" added after
// it stays separate.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The URL with the host as requestHost gives it, so the request and the
// logged destination name the same host.
std::string requestText(const TypedUrl& url) {
  // The scheme, user info, port and rest are kept as typed; only the host may change, e.g. to its
  // IDNA form.
  std::string text = url.scheme + "://";
  if (url.userInfo) text += *url.userInfo + "@";
  text += bracketed(requestHost(url));
  if (url.port) text += ":" + std::to_string(*url.port);
  return text + url.rest;
}

// A missing or unreadable log gives 0, so the later read covers the whole file that appears.
uint64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::optional<TypedUrl> normalizedURL(std::string_view text) {
  std::string typed(trim_unicode_space(text));
  if (typed.empty()) return std::nullopt;
  if (typed.find("://") == std::string::npos) typed = "https://" + typed;
  auto url = parseTypedUrl(typed);
  if (!url) return std::nullopt;
  std::string scheme = ascii_lower(url->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (url->host.empty()) return std::nullopt;
  return url;
}

std::string logURL() {
  return join_path(coreHome(), runtime::kLogFile);
}

// When QUrl cannot convert the name, toAce gives an empty array and the typed host is used
// unchanged.
std::string requestHost(const TypedUrl& url) {
  if (isAscii(url.host)) return url.host;
  QByteArray ace = QUrl::toAce(QString::fromStdString(url.host));
  return ace.isEmpty() ? url.host : ace.toStdString();
}

// Without an explicit port, http gives 80 and every other scheme 443; after normalizedURL that
// other scheme can only be https. For example, host ::1 with scheme http gives [::1]:80.
std::string target(const TypedUrl& url) {
  int port = 0;
  if (url.port) {
    port = *url.port;
  } else {
    port = ascii_lower(url.scheme) == "http" ? 80 : 443;
  }
  return bracketed(requestHost(url)) + ":" + std::to_string(port);
}

// Reading stops at the final response's headers, so after redirects are followed, the status is
// the last hop's and the body is not waited for. The total limit comes from requestWait and the
// stall limit from requestTimeout.
RequestOutcome request(const TypedUrl& url, const RouteTestOptions& options) {
  net::HttpRequest get;
  get.url = requestText(url);
  net::HttpOptions http;
  // Through the core's mixed port whatever the environment says.
  http.proxy = net::ProxyMode::explicit_url;
  http.proxy_url = kProxy;
  http.read_until = net::ReadUntil::final_headers;
  http.redirects = net::Redirects::follow;
  http.total_timeout = options.requestWait;
  http.stall_timeout = options.requestTimeout;
  auto answer = net::http_request(get, http);
  // Any status, including 4xx and 5xx, counts as an answer and leaves the error empty.
  if (answer) return {static_cast<int>(answer->status), std::nullopt};
  return {std::nullopt, errorText(answer.error())};
}

std::string errorText(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpErrorKind::timeout:
    case net::HttpErrorKind::stalled:
      return L("请求超时", "Request timed out");
    case net::HttpErrorKind::connect:
      return L("无法通过代理端口 127.0.0.1:7890 建立连接",
               "Could not connect through the proxy port 127.0.0.1:7890");
    case net::HttpErrorKind::resolve:
      return L("无法解析服务器域名", "The server name could not be resolved");
    case net::HttpErrorKind::tls:
      return L("安全连接（TLS）失败", "Secure connection (TLS) failed");
    case net::HttpErrorKind::dropped:
      return L("连接在收到响应前被关闭或重置",
               "The connection was closed or reset before an answer");
    case net::HttpErrorKind::refused_scheme:
    case net::HttpErrorKind::too_large:
    case net::HttpErrorKind::cancelled:
    case net::HttpErrorKind::transport:
      break;
  }
  // Rare enough to show as the client put it.
  return error.message;
}

// The offset is taken before the request, so only lines written afterwards are searched. elapsed
// covers only the request, not the log wait, and status and error are kept even when no line turns
// up.
RouteTestResult run(const TypedUrl& url, const std::string& logPath,
                    const RouteTestOptions& options) {
  RouteTestResult result;
  result.url = url;
  uint64_t offset = fileSize(logPath);
  auto start = Clock::now();
  RequestOutcome outcome = request(url, options);
  result.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  result.status = outcome.status;
  result.error = outcome.error;

  std::string destination = target(url);
  // The log wait is counted from the request's end. With the defaults of 1500 and 150 ms, the log
  // is read about ten times, each read covering everything written since the offset.
  auto deadline = Clock::now() + options.logWait;
  for (;;) {
    result.match = readNewLines(logPath, offset, destination);
    if (result.match) break;
    std::this_thread::sleep_for(options.logPoll);
    if (Clock::now() >= deadline) break;
  }
  return result;
}

std::optional<RouteMatch> readNewLines(const std::string& logPath, uint64_t offset,
                                       const std::string& target) {
  int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // If fstat fails, end is 0, so for any nonzero offset the whole file is read, as if it had
  // shrunk.
  uint64_t end = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // A log that shrank was truncated or replaced: all of it is new.
  off_t from = end < offset ? 0 : static_cast<off_t>(offset);
  std::string bytes;
  char buffer[65536];
  // The whole tail is gathered in memory. A read interrupted by a signal is retried, and the loop
  // ends at end of file or on any other error.
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    from += n;
  }
  ::close(fd);

  std::string text = to_valid_utf8(bytes);
  std::optional<RouteMatch> first;
  size_t start = 0;
  while (start < text.size()) {
    size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    std::string_view line(text.data() + start, stop - start);
    // A last line without a newline is still matched. A trailing CR is allowed by the patterns'
    // \s*$.
    start = stop + 1;
    if (line.empty()) continue;
    auto found = match(line, target);
    if (!found) continue;
    // An accepted line wins at once. The first dial-error line is returned only if no accepted
    // line follows; for example, [dial error for A, accepted B] gives B.
    if (!found->dialError) return found;
    if (!first) first = std::move(found);
  }
  return first;
}

// Vector index 0 holds group 1. capturedStart below 0 marks a group that took no part, which
// becomes none rather than an empty string.
std::optional<std::vector<std::optional<std::string>>> captures(LogPattern pattern,
                                                                std::string_view line) {
  const QRegularExpression& re = expression(pattern);
  QRegularExpressionMatch found =
      re.match(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  if (!found.hasMatch()) return std::nullopt;
  std::vector<std::optional<std::string>> groups;
  for (int i = 1; i <= re.captureCount(); ++i) {
    if (found.capturedStart(i) < 0) {
      groups.emplace_back();
    } else {
      groups.emplace_back(found.captured(i).toStdString());
    }
  }
  return groups;
}

// A line for the same destination from a non-loopback client is not taken as this test's.
bool isLocalSource(const std::optional<std::string>& address) {
  if (!address) return false;
  return address->rfind("127.0.0.1:", 0) == 0 || address->rfind("[::1]:", 0) == 0;
}

std::optional<RouteMatch> match(std::string_view line, const std::string& target) {
  if (auto g = captures(LogPattern::accepted, line)) {
    const auto& groups = *g;
    // Rule and policy are required. A missing payload becomes empty, and the node stays optional.
    if (isLocalSource(groups[0]) && groups[1] && *groups[1] == target && groups[2] && groups[4]) {
      return RouteMatch{.rule = *groups[2],
                        .payload = groups[3].value_or(""),
                        .policy = *groups[4],
                        .node = groups[5]};
    }
  }
  if (auto g = captures(LogPattern::dialError, line)) {
    const auto& groups = *g;
    if (isLocalSource(groups[3]) && groups[4] && *groups[4] == target && groups[0] && groups[1]) {
      return RouteMatch{.rule = *groups[1],
                        .payload = groups[2].value_or(""),
                        .policy = *groups[0],
                        .dialError = groups[5]};
    }
  }
  return std::nullopt;
}

// The comparison is exact and case-sensitive: "DomainSuffix" gives "DOMAIN-SUFFIX", while "Match"
// gives none.
std::optional<std::string> ruleTypeName(const RouteMatch& match) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"DomainSuffix", "DOMAIN-SUFFIX"},
      {"Domain", "DOMAIN"},
      {"IPCIDR", "IP-CIDR"},
      {"IPCIDR6", "IP-CIDR6"},
  };
  for (const auto& [logged, keyword] : kNames)
    if (match.rule == logged) return std::string(keyword);
  return std::nullopt;
}

}  // namespace qorvane::ui::RouteTester
