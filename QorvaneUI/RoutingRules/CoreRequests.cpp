/*
 * Sends routing settings to the proxy core and confirms the core took them. applyConfigToCore
 * reads and parses the saved file, asks the core's controller API to reload that file, then reads
 * back /rules and /configs and compares them with the parsed document. Each step stops at the
 * first failure and returns a RoutingError built from the bilingual messages below.
 * checkConfigWithCore runs the core program on a file in test mode, and sanitizeCheckOutput masks
 * secrets and URLs in the output and keeps only its tail. coreRequest is the only HTTP path, and
 * it never goes through a proxy.
 */
#include "QorvaneUI/RoutingRules/CoreRequests.h"

#include <QRegularExpression>
#include <QString>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <vector>

#include "QorvaneUI/RoutingRules/RoutingText.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "net/http_client.h"
#include "runtime/controller.h"
#include "runtime/files.h"
#include "runtime/secret.h"

namespace qorvane::ui {

namespace {

const TextPair kCoreTimeout{"内核响应超时，请稍后重试。",
                            "The core timed out. Please try again later."};
const TextPair kUnreachable{"无法连接代理内核：", "Could not reach the proxy core: "};
const TextPair kRejected{"内核未接受分流设置（HTTP {}）。",
                         "The core rejected the routing settings (HTTP {})."};
const TextPair kNotInstalled{
    "尚未安装 mihomo 内核，无法检查分流配置。",
    "The mihomo core isn't installed, so the routing config can't be checked."};
const TextPair kCheckFailed{"配置检查未通过，本次未保存。",
                            "Config check failed; nothing was saved."};
const TextPair kCheckTimedOut{"配置检查超时，本次未保存。",
                              "Config check timed out; nothing was saved."};
const TextPair kRulesMismatch{"内核返回的规则与保存内容不一致。",
                              "The rules reported by the core don't match what was saved."};
const TextPair kPolicyMismatch{"内核中的连接方式未更新。",
                               "The policy in the core wasn't updated."};
const TextPair kTargetMismatch{"内核中的匹配目标未更新。",
                               "The match target in the core wasn't updated."};
const TextPair kModeMismatch{"代理的运行模式未更新。", "The proxy mode wasn't updated."};
const TextPair kBadAnswer{"内核的回答无法读取：", "The core's answer could not be read: "};
const TextPair kSecretMask{"[密钥]", "[secret]"};
const TextPair kAddressMask{"[地址]", "[url]"};

// Masked instead when the secret is empty, so the replacement always has a non-empty text to look
// for.
constexpr std::string_view kPlaceholder = runtime::kApiSecretPlaceholder;
// Counted in grapheme clusters by lastCharacters, not in bytes.
constexpr int kTailCharacters = 700;

bool isPolicyCompared(std::string_view kind) {
  return kind == "DOMAIN" || kind == "DOMAIN-SUFFIX" || kind == "GEOSITE" || kind == "GEOIP" ||
         kind == "IP-CIDR";
}

// Narrower than the policy check: GEOIP and IP-CIDR rules get their policy compared but not their
// target.
bool isTargetCompared(std::string_view kind) {
  return kind == "DOMAIN" || kind == "DOMAIN-SUFFIX" || kind == "GEOSITE";
}

// Pieces between commas, each trimmed as the core trims them; empty ones dropped.
std::vector<std::string_view> rulePieces(std::string_view text) {
  // For example, " DOMAIN , a.com ,, DIRECT" gives DOMAIN, a.com and DIRECT, with the empty piece
  // between the commas dropped.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(',', start);
    std::string_view piece = trim_unicode_space(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// A domain as the core keeps it: non-ASCII labels in their IDNA ASCII form.
std::string domainAsCoreReads(std::string_view domain) {
  // Pure ASCII is returned unchanged. Only text with a byte of 0x80 or above goes through
  // QUrl::toAce, and an empty conversion keeps the original text.
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(domain);
  QByteArray ace =
      QUrl::toAce(QString::fromUtf8(domain.data(), static_cast<qsizetype>(domain.size())));
  if (ace.isEmpty()) return std::string(domain);
  return ace.toStdString();
}

bool targetMatches(std::string_view kind, std::string_view target, std::string_view payload) {
  // GEOSITE names are compared case-insensitively as written. Domains are converted on both sides
  // first, so a Unicode domain in the file matches the ASCII form the core reports.
  if (kind == "GEOSITE") return ascii_equal_caseless(target, payload);
  return ascii_equal_caseless(domainAsCoreReads(target), domainAsCoreReads(payload));
}

RoutingResult<JsonValue> parseAnswer(std::string_view body) {
  auto parsed = parse_json(body);
  // The parser's own message is appended to the localised prefix.
  if (!parsed) return fail(RoutingError{pick(kBadAnswer) + parsed.error()});
  return std::move(parsed).value();
}

std::string lastCharacters(const std::string& text, int count) {
  QString whole = QString::fromStdString(text);
  // Walks back count grapheme boundaries from the end so a combining sequence is never split; a
  // text shorter than count comes back whole.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, whole);
  finder.toEnd();
  qsizetype position = whole.size();
  for (int i = 0; i < count; ++i) {
    qsizetype previous = finder.toPreviousBoundary();
    if (previous < 0) {
      position = 0;
      break;
    }
    position = previous;
  }
  return whole.mid(position).toStdString();
}

}  // namespace

RoutingResult<std::string> coreRequest(std::string_view method, std::string_view path,
                                       const std::optional<JsonValue>& body,
                                       const CoreOptions& options) {
  runtime::ControllerRequest request;
  request.method = std::string(method);
  request.path = std::string(path);
  // The secret is read on every request, so a changed secret is used from the next call on.
  request.secret = runtime::read_secret(options.home, runtime::SecretText::strict);
  if (body) request.json_body = to_json_text(*body);
  net::HttpOptions http;
  // Direct, so a system or environment proxy never carries requests meant for the core.
  http.proxy = net::ProxyMode::direct;
  http.total_timeout = options.requestWait;
  http.stall_timeout = options.requestTimeout;

  auto answer = runtime::controller_request(request, http);
  if (!answer) {
    const net::HttpError& error = answer.error();
    // Timeouts get their own message; the informational-status case below reuses the rejection
    // message.
    if (error.kind == net::HttpErrorKind::timeout) return fail(routingError(kCoreTimeout));
    // libcurl waits past an informational status for a final one; a core
    // that closes after it answered with that status.
    if (error.last_status >= 100 && error.last_status < 200) {
      return fail(routingError(format_text(kRejected, {std::to_string(error.last_status)})));
    }
    return fail(RoutingError{pick(kUnreachable) + error.message});
  }
  // Any final status outside 2xx counts as a rejection, with the status shown in the message.
  if (answer->status < 200 || answer->status > 299) {
    return fail(routingError(format_text(kRejected, {std::to_string(answer->status)})));
  }
  return std::move(answer->body);
}

std::string sanitizeCheckOutput(std::string_view output, std::string_view secret) {
  std::string_view hidden = secret.empty() ? kPlaceholder : secret;
  // The secret is masked first, then URLs, and only then is the output cut to its tail.
  std::string masked = replace_all(output, hidden, pick(kSecretMask));

  // Compiled once; threads only match against it.
  static const QRegularExpression address = [] {
    QRegularExpression expression(QStringLiteral("https?://[^\\s\"']+"),
                                  QRegularExpression::UseUnicodePropertiesOption);
    expression.optimize();
    return expression;
  }();
  QString text = QString::fromStdString(masked);
  text.replace(address, QString::fromStdString(pick(kAddressMask)));
  return lastCharacters(text.toStdString(), kTailCharacters);
}

RoutingResult<void> checkConfigWithCore(const std::string& file, const CoreOptions& options) {
  std::string core = join_path(options.home, runtime::kCoreProgram);
  // A missing or non-executable core program is reported without running anything.
  if (!is_executable_file(core)) return fail(routingError(kNotInstalled));
  RunResult run = runCommand(core, {"-t", "-d", options.home, "-f", file}, std::nullopt,
                             options.checkLimitSeconds);
  // Exit status 0 means the check passed; -2 is reported as the check hitting checkLimitSeconds.
  if (run.status == 0) return {};
  if (run.status == -2) return fail(routingError(kCheckTimedOut));
  // Any other status attaches the sanitised tail of the output, with the secret read again for
  // masking.
  return fail(RoutingError{
      pick(kCheckFailed) + "\n" +
      sanitizeCheckOutput(run.out, runtime::read_secret(options.home, runtime::SecretText::strict))});
}

RoutingResult<void> verifyCoreRules(const RoutingDocument& applied, const RoutingState& state,
                                    std::string_view rulesAnswer) {
  auto parsed = parseAnswer(rulesAnswer);
  if (!parsed) return fail(std::move(parsed).error());
  const JsonValue* rules = parsed->get("rules");
  // The answer must have a "rules" array whose every element is an object.
  bool shaped = rules != nullptr && rules->is_array();
  if (shaped) {
    for (const auto& rule : rules->as_array()) shaped = shaped && rule.is_object();
  }
  // The count must equal the applied rule texts and be non-zero, so reported.back() below always
  // has an element.
  if (!shaped || rules->size() != applied.ruleTexts.size() || rules->size() == 0)
    return fail(routingError(kRulesMismatch));
  const JsonArray& reported = rules->as_array();
  const JsonValue& last = reported.back();
  const std::string* lastProxy = last.get_string("proxy");
  // The core's final rule must route to the state's trimmed fallback.
  if (last.size() == 0 || lastProxy == nullptr || *lastProxy != trim_unicode_space(state.fallback))
    return fail(routingError(kRulesMismatch));

  for (size_t i = 0; i < applied.ruleTexts.size(); ++i) {
    auto pieces = rulePieces(applied.ruleTexts[i]);
    // Reported rules are paired with rule texts by index; texts with fewer than three pieces are
    // skipped.
    if (pieces.size() < 3) continue;
    std::string_view kind = pieces[0], target = pieces[1], policy = pieces[2];
    if (isPolicyCompared(kind)) {
      const std::string* proxy = reported[i].get_string("proxy");
      if (proxy == nullptr || *proxy != policy) return fail(routingError(kPolicyMismatch));
    }
    if (isTargetCompared(kind)) {
      const std::string* payload = reported[i].get_string("payload");
      if (payload == nullptr || !targetMatches(kind, target, *payload))
        return fail(routingError(kTargetMismatch));
    }
  }
  return {};
}

RoutingResult<void> verifyCoreMode(const RoutingDocument& applied, std::string_view configsAnswer) {
  auto parsed = parseAnswer(configsAnswer);
  if (!parsed) return fail(std::move(parsed).error());
  const std::string* mode = parsed->get_string("mode");
  // The mode string must match the document's mode exactly.
  if (mode == nullptr || *mode != applied.mode) return fail(routingError(kModeMismatch));
  return {};
}

RoutingResult<void> applyConfigToCore(const std::string& file, const RoutingState& state,
                                      const CoreOptions& options) {
  auto text = readUtf8File(file);
  if (!text) return fail(std::move(text).error());
  auto applied = parseRoutingDocument(*text);
  if (!applied) return fail(std::move(applied).error());

  JsonValue body = JsonValue::object();
  body.set("path", json_string(file));
  // The body only names the file, so the core loads it from disk, which is why the document is
  // parsed from the same file above.
  auto put = coreRequest("PUT", "/configs?force=true", body, options);
  if (!put) return fail(std::move(put).error());

  // Rules are verified before /configs is requested, so a rules mismatch returns without the mode
  // check.
  auto rules = coreRequest("GET", "/rules", std::nullopt, options);
  if (!rules) return fail(std::move(rules).error());
  auto rulesChecked = verifyCoreRules(*applied, state, *rules);
  if (!rulesChecked) return rulesChecked;

  auto configs = coreRequest("GET", "/configs", std::nullopt, options);
  if (!configs) return fail(std::move(configs).error());
  return verifyCoreMode(*applied, *configs);
}

}  // namespace qorvane::ui
