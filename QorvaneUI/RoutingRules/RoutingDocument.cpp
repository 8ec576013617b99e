/*
 * Reads and writes the rules section of a YAML configuration kept as plain text.
 * parseRoutingDocument finds the single top-level "rules:" block and reads each "- " item as a
 * plain, single-quoted or double-quoted scalar. The list must end in its only MATCH rule. Built-in
 * rules become flags and the fallback of a RoutingState, while the others become entries that keep
 * their source line. render rebuilds the block from a RoutingState, keeps the lines before and
 * after it and the block's comment lines, and forces the first mode line to "mode: rule". The file
 * helpers write with owner-only permission and read text that must be valid UTF-8.
 */
#include "QorvaneUI/RoutingRules/RoutingDocument.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "QorvaneUI/RoutingRules/RoutingText.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/unicode.h"
#include "runtime/config_text.h"

namespace qorvane::ui {

namespace {

// Each message is a pair of texts, one per language.
const TextPair kNoSingleHeader{
    "此配置的规则格式暂不支持可视化编辑。请使用 rules 下的逐行规则列表。",
    "This config's rule format can't be edited visually. Use a line-by-line list under rules."};
const TextPair kComplexYaml{
    "发现复杂 YAML 规则格式。为保留原配置，本次不会改写。",
    "Found complex YAML rule syntax. The config was left unchanged to preserve it."};
const TextPair kUnclosedSingleQuote{"规则中有未闭合的引号。", "A rule has an unclosed quote."};
const TextPair kBadDoubleQuote{"此规则的引号格式暂不支持编辑。",
                               "This rule's quoting can't be edited yet."};
const TextPair kAfterQuote{"规则引号后存在无法识别的内容。",
                           "Unrecognized content after a quoted rule."};
const TextPair kAdvancedYaml{"此配置使用了高级 YAML 写法，暂不支持可视化编辑。",
                             "This config uses advanced YAML and can't be edited visually."};
const TextPair kNoFallback{"配置需要在规则列表末尾保留一条 MATCH 兜底规则。",
                           "The rule list must end with a MATCH fallback rule."};

// parse treats all of these as built-in. render writes back only kPrivateSite, kPrivateAddress,
// kAds, kChinaSite and kChinaAddress, so the other variants are replaced by these or, for the
// foreign-site rule, dropped.
constexpr std::string_view kPrivateSite = "GEOSITE,private,DIRECT";
constexpr std::string_view kPrivateAddress = "GEOIP,private,DIRECT,no-resolve";
constexpr std::string_view kPrivateAddressResolving = "GEOIP,private,DIRECT";
constexpr std::string_view kAds = "GEOSITE,category-ads-all,REJECT";
constexpr std::string_view kChinaSite = "GEOSITE,cn,DIRECT";
constexpr std::string_view kChinaAddress = "GEOIP,CN,DIRECT";
constexpr std::string_view kChinaAddressNoResolve = "GEOIP,CN,DIRECT,no-resolve";
constexpr std::string_view kForeignSitePrefix = "GEOSITE,geolocation-!cn,";
constexpr std::string_view kMatchPrefix = "MATCH,";

// White space as a regular expression's \s sees it.
size_t spaceRun(std::string_view text, size_t pos) {
  // next_code_point advances next past one code point; the scan stops before the first one that is
  // not white space.
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_unicode_space(next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

// "rules:" in the first column, optional white space, optionally a "#" comment.
bool isHeader(std::string_view line) {
  // An indented "rules:" or one followed by a value, such as "rules: []", is not a header; "rules:
  // # list" is.
  if (!line.starts_with("rules:")) return false;
  size_t pos = spaceRun(line, 6);
  return pos == line.size() || line[pos] == '#';
}

// Only the first line with "mode:" in column one counts, and "rule" is the default. For example,
// mode: 'Global' # x gives "global".
std::string modeOf(const std::vector<std::string_view>& lines) {
  std::string_view value = "rule";
  for (const auto& line : lines) {
    if (line.starts_with("mode:")) {
      value = std::string_view(line).substr(5);
      break;
    }
  }
  size_t comment = value.find(" #");
  if (comment != std::string_view::npos) value = value.substr(0, comment);
  // White space and quotes, mixed, from both ends.
  for (;;) {
    std::string_view trimmed = trimBlanks(value);
    while (!trimmed.empty() && (trimmed.front() == '\'' || trimmed.front() == '"'))
      trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == '\'' || trimmed.back() == '"'))
      trimmed.remove_suffix(1);
    if (trimmed.size() == value.size()) break;
    value = trimmed;
  }
  return ascii_lower(value);
}

// The text of one "- " item; R is what follows the marker, trimmed.
RoutingResult<std::string> readItem(std::string_view r) {
  // Within single quotes, '' stands for one quote, so 'a''b' reads as a'b. After the closing
  // quote, only a comment may follow.
  if (!r.empty() && r.front() == '\'') {
    std::string text;
    size_t i = 1;
    bool closed = false;
    while (i < r.size()) {
      if (r[i] == '\'') {
        if (i + 1 < r.size() && r[i + 1] == '\'') {
          text.push_back('\'');
          i += 2;
          continue;
        }
        closed = true;
        ++i;
        break;
      }
      text.push_back(r[i++]);
    }
    if (!closed) return fail(routingError(kUnclosedSingleQuote));
    std::string_view rest = trimBlanks(r.substr(i));
    if (!rest.empty() && rest.front() != '#') return fail(routingError(kAfterQuote));
    return text;
  }
  // A backslash skips the next character, so an escaped quote does not close the string. The
  // quoted span is then decoded by the JSON parser, so YAML escapes that JSON lacks, such as \x41,
  // fail with kBadDoubleQuote.
  if (!r.empty() && r.front() == '"') {
    size_t i = 1;
    bool closed = false;
    while (i < r.size()) {
      if (r[i] == '\\') {
        i += 2;
        continue;
      }
      if (r[i] == '"') {
        closed = true;
        break;
      }
      ++i;
    }
    if (!closed) return fail(routingError(kBadDoubleQuote));
    auto decoded = parse_json(r.substr(0, i + 1));
    if (!decoded || !decoded->is_string()) return fail(routingError(kBadDoubleQuote));
    std::string_view rest = trimBlanks(r.substr(i + 1));
    if (!rest.empty() && rest.front() != '#') return fail(routingError(kAfterQuote));
    return decoded->as_string();
  }
  // A "#" starts a comment only after a space, so "a#b" stays whole. A leading [, {, * or & (flow
  // collection, alias or anchor) is rejected.
  std::string_view text = r;
  size_t comment = text.find(" #");
  if (comment != std::string_view::npos) text = text.substr(0, comment);
  text = trimBlanks(text);
  if (!text.empty() &&
      (text.front() == '[' || text.front() == '{' || text.front() == '*' || text.front() == '&'))
    return fail(routingError(kAdvancedYaml));
  return std::string(text);
}

// Empty pieces are not counted: "MATCH,PROXY" and "MATCH,,PROXY" both give 2, and "MATCH," gives
// 1.
size_t countPieces(std::string_view text) {
  size_t pieces = 0;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(',', start);
    size_t end = at == std::string_view::npos ? text.size() : at;
    if (end > start) ++pieces;
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// The foreign-site and MATCH rules count as built-in only when their target equals the fallback.
// For example, GEOSITE,geolocation-!cn,DIRECT with fallback PROXY stays a custom entry.
bool isBasic(std::string_view text, std::string_view fallback) {
  if (text == kPrivateSite || text == kPrivateAddress || text == kPrivateAddressResolving ||
      text == kAds || text == kChinaSite || text == kChinaAddress || text == kChinaAddressNoResolve)
    return true;
  if (text.starts_with(kForeignSitePrefix) && text.substr(kForeignSitePrefix.size()) == fallback)
    return true;
  return text.starts_with(kMatchPrefix) && text.substr(kMatchPrefix.size()) == fallback;
}

// Quotes are doubled, the reverse of readItem's single-quote branch, so it's is written as 'it''s'
// and reads back unchanged.
void appendQuoted(std::string& out, std::string_view text) {
  out += "  - '";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

}  // namespace

RoutingResult<RoutingDocument> parseRoutingDocument(std::string_view text) {
  // The CRs right before an LF, or at the very end of the text, belong to the
  // line end, so a rendered text (joined with LF) reads back into the same lines.
  std::vector<std::string_view> lines = split_lines_without_ends(text);
  RoutingDocument document;
  document.mode = modeOf(lines);

  std::optional<size_t> header;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!isHeader(lines[i])) continue;
    // A second header fails like a missing one.
    if (header) return fail(routingError(kNoSingleHeader));
    header = i;
  }
  if (!header) return fail(routingError(kNoSingleHeader));
  // The block runs up to the line index that next_top_level_key returns.
  size_t blockEnd = runtime::next_top_level_key(lines, *header + 1, runtime::KeySpace::unicode);

  struct Rule {
    std::string text;
    size_t line;
  };
  std::vector<Rule> rules;
  for (size_t i = *header + 1; i < blockEnd; ++i) {
    std::string_view trimmed = trimBlanks(lines[i]);
    // Blank lines inside the block are dropped and are not written back.
    if (trimmed.empty()) continue;
    // Comment lines are kept whole, but render puts all of them right after the header, so their
    // places among the rules are lost.
    if (trimmed.front() == '#') {
      document.comments.emplace_back(lines[i]);
      continue;
    }
    // Any other content in the block, such as a nested key, rejects the whole document.
    if (!trimmed.starts_with("- ")) return fail(routingError(kComplexYaml));
    auto item = readItem(trimBlanks(trimmed.substr(2)));
    if (!item) return fail(std::move(item).error());
    rules.push_back({std::move(item).value(), i});
  }

  size_t matches = 0;
  for (const auto& rule : rules) matches += rule.text.starts_with(kMatchPrefix) ? 1 : 0;
  // The MATCH rule must be the only one, be last and have two non-empty pieces: "MATCH,PROXY"
  // passes, while "MATCH,PROXY,x" fails.
  if (rules.empty() || matches != 1 || !rules.back().text.starts_with(kMatchPrefix) ||
      countPieces(rules.back().text) != 2)
    return fail(routingError(kNoFallback));

  RoutingState& state = document.state;
  state.fallback = rules.back().text.substr(kMatchPrefix.size());
  document.ruleTexts.reserve(rules.size());
  for (auto& rule : rules) {
    const std::string& t = rule.text;
    if (t == kChinaSite || t == kChinaAddress || t == kChinaAddressNoResolve)
      state.chinaDirect = true;
    if (t == kAds) state.blockAds = true;
    // Custom entries keep their raw source line, so render copies them verbatim with their quoting
    // and comments. Built-in rules are dropped here and rebuilt from the flags.
    if (!isBasic(t, state.fallback))
      state.entries.push_back(RoutingEntry{t, std::string(lines[rule.line])});
    // ruleTexts holds every decoded rule in order, built-in rules and the fallback included.
    document.ruleTexts.push_back(std::move(rule.text));
  }

  document.prefix.assign(lines.begin(), lines.begin() + static_cast<long>(*header));
  document.suffix.assign(lines.begin() + static_cast<long>(blockEnd), lines.end());
  document.source = std::string(text);
  return document;
}

// The block order is: header, comments, the two private rules, entries, ads, China, then the
// quoted MATCH. A state with fallback PROXY, no entries and no flags gives "rules:" plus three
// items.
std::string RoutingDocument::render(const RoutingState& state) const {
  std::string block = "rules:";
  for (const auto& comment : comments) block += "\n" + comment;
  block += "\n  - ";
  block += kPrivateSite;
  block += "\n  - ";
  block += kPrivateAddress;
  for (const auto& entry : state.entries) {
    block += '\n';
    if (entry.originalLine) {
      block += *entry.originalLine;
    } else {
      // Entries without a source line, such as ones added since parsing, are written
      // single-quoted.
      appendQuoted(block, entry.text);
    }
  }
  if (state.blockAds) {
    block += "\n  - ";
    block += kAds;
  }
  if (state.chinaDirect) {
    block += "\n  - ";
    block += kChinaSite;
    block += "\n  - ";
    block += kChinaAddress;
  }
  block += '\n';
  appendQuoted(block, std::string(kMatchPrefix) + state.fallback);

  // The first line that begins with "mode:" becomes "mode: rule"; without
  // one that line goes first. The block never holds such a line.
  bool modeSeen = false;
  for (const auto& line : prefix) modeSeen = modeSeen || line.starts_with("mode:");
  for (const auto& line : suffix) modeSeen = modeSeen || line.starts_with("mode:");
  // The 16 extra bytes leave room for a "mode: rule" line added in front.
  size_t size = block.size() + 16;
  for (const auto& line : prefix) size += line.size() + 1;
  for (const auto& line : suffix) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  bool first = true;
  bool modeWritten = false;
  auto add = [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    if (!modeWritten && line.starts_with("mode:")) {
      out += "mode: rule";
      modeWritten = true;
    } else {
      out += line;
    }
  };
  // Without any mode line, "mode: rule" is written first. Later "mode:" lines after the first are
  // written unchanged.
  if (!modeSeen) add("mode: rule");
  for (const auto& line : prefix) add(line);
  // A newline separates the block only when something precedes it. Setting first afterwards makes
  // each suffix line start on a new line.
  out += first ? "" : "\n";
  out += block;
  first = false;
  for (const auto& line : suffix) add(line);
  return out;
}

Result<void, FileError> writeProtectedFile(std::string_view data, const std::string& path) {
  auto written = write_file_atomic(path, data);
  if (!written) return written;
  // If chmod fails, the data has already been written and the error reports errno with the path.
  if (::chmod(path.c_str(), 0600) != 0) return fail(FileError{errno, path});
  return {};
}

std::string describeFileError(const FileError& error, FileAccess access) {
  std::string reason = std::strerror(error.error);
  if (access == FileAccess::writing)
    return L("无法写入文件 ", "Could not write the file ") + error.path + ": " + reason;
  return L("无法读取文件 ", "Could not read the file ") + error.path + ": " + reason;
}

RoutingResult<std::string> readUtf8File(const std::string& path) {
  auto bytes = read_regular_file(path, kTextReadLimit);
  // The read is capped at kTextReadLimit. Invalid UTF-8 is reported as EILSEQ, so the message
  // reads like a read error.
  if (!bytes)
    return fail(RoutingError{describeFileError({bytes.error(), path}, FileAccess::reading)});
  if (!is_valid_utf8(*bytes))
    return fail(RoutingError{describeFileError({EILSEQ, path}, FileAccess::reading)});
  return std::move(bytes).value();
}

}  // namespace qorvane::ui
