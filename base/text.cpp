/*
 * Chooses the Chinese or English side of a TextPair from the environment, fills "{}" holes in one
 * text or in both sides of a pair, and replaces substrings; each function builds a new string and
 * keeps no state.
 */
#include "base/text.h"

#include "base/environment.h"

namespace qorvane {

std::string pick_text(const TextPair& pair) {
  // Read at every call: nothing is cached.
  if (environment_value("QORVANE_LANG") == "en") return pair.en;
  return pair.zh;
}

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = args.begin();
  size_t pos = 0;
  while (pos < pattern.size()) {
    size_t hole = pattern.find("{}", pos);
    // Once the arguments run out, the rest of the pattern is copied as it stands, holes included,
    // and extra arguments are dropped: "a{}b{}" with {"1"} gives "a1b{}".
    if (hole == std::string_view::npos || next == args.end()) {
      out.append(pattern.substr(pos));
      break;
    }
    out.append(pattern.substr(pos, hole - pos));
    out.append(*next++);
    pos = hole + 2;
  }
  return out;
}

TextPair format_text(const TextPair& pair, std::initializer_list<std::string_view> args) {
  return TextPair{format_text(pair.zh, args), format_text(pair.en, args)};
}

std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement) {
  // An empty pattern would be found at start again and again, so the loop below would never end.
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t at = text.find(pattern, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(replacement);
    start = at + pattern.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace qorvane
