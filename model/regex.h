// Regular expressions on UTF-8 text (PCRE2 with Unicode character classes).
// std::regex recurses per character and overflows the stack on long lines;
// PCRE2 runs with match, depth and heap limits, JIT-compiled when possible.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qorvane {

class Regex {
 public:
  struct Options {
    bool multiline = false;
  };

  // The pattern is a constant of the program; a pattern that does not
  // compile never matches.
  explicit Regex(std::string_view pattern);
  Regex(std::string_view pattern, Options options);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match in text: group 0 and every capture group (an unset
  // group is nullopt). Nothing when there is no match, the text is not
  // valid UTF-8 or a limit was hit.
  using Groups = std::vector<std::optional<std::string_view>>;
  std::optional<Groups> search(std::string_view text) const;
  bool matches_somewhere(std::string_view text) const { return search(text).has_value(); }

 private:
  void* code_ = nullptr;     // pcre2_code_8
  void* context_ = nullptr;  // pcre2_match_context_8
};

}  // namespace qorvane
