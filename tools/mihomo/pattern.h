// A compiled PCRE2 pattern, shared read-only between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace standin {

class Pattern {
 public:
  // Nothing and `error` when the pattern does not compile.
  static std::shared_ptr<Pattern> compile(const std::string& pattern, std::string& error);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  // True when the pattern matches somewhere in `text`.
  bool search(std::string_view text) const;

 private:
  Pattern() = default;
  void* code_ = nullptr;
};

}  // namespace standin
