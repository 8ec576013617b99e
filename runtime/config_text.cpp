/*
 * Finds YAML top-level key lines with plain character tests, not a parse. top_level_key decides
 * one line, and next_top_level_key scans forward with it to where a block ends. fill_secret splits
 * the text keeping line ends, so every byte except a replaced placeholder is written back.
 */
#include "runtime/config_text.h"

#include "base/lines.h"
#include "base/text.h"
#include "base/unicode.h"
#include "runtime/files.h"

namespace qorvane::runtime {

namespace {

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The end of the white space that starts at pos.
size_t skip_space(std::string_view line, size_t pos, KeySpace space) {
  // In unicode mode, next_code_point moves next past one whole code point.
  while (pos < line.size()) {
    if (space == KeySpace::blanks) {
      if (line[pos] != ' ' && line[pos] != '\t') break;
      ++pos;
      continue;
    }
    size_t next = pos;
    if (!is_unicode_space(next_code_point(line, next))) break;
    pos = next;
  }
  return pos;
}

}  // namespace

std::optional<std::string_view> top_level_key(std::string_view line, KeySpace space) {
  // The key must start at column 0: an indented line has run 0. With blanks, "mode :" gives
  // "mode", and "mode" without a colon gives none.
  size_t run = 0;
  while (run < line.size() && is_key_char(line[run])) ++run;
  if (run == 0) return std::nullopt;
  size_t colon = skip_space(line, run, space);
  if (colon >= line.size() || line[colon] != ':') return std::nullopt;
  return line.substr(0, run);
}

size_t next_top_level_key(const std::vector<std::string_view>& lines, size_t from,
                          KeySpace space) {
  for (size_t i = from; i < lines.size(); ++i)
    if (top_level_key(lines[i], space)) return i;
  return lines.size();
}

std::string fill_secret(std::string_view config, std::string_view secret, EmptySecret rule) {
  // In keeps_placeholder mode, an empty secret leaves the text unchanged.
  if (secret.empty() && rule == EmptySecret::keeps_placeholder) return std::string(config);
  std::string out;
  out.reserve(config.size() + secret.size());
  for (std::string_view line : split_lines_keeping_ends(config)) {
    // A line without a key compares unequal to "secret".
    if (top_level_key(line, KeySpace::blanks) == "secret")
      out += replace_all(line, kApiSecretPlaceholder, secret);
    else
      out += line;
  }
  return out;
}

}  // namespace qorvane::runtime
