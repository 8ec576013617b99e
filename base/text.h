// User messages: every text that reaches a user exists in Chinese and English.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qorvane {

struct TextPair {
  std::string zh;
  std::string en;

  bool operator==(const TextPair&) const = default;
};

// English only when QORVANE_LANG is exactly "en"; read at every call.
std::string pick_text(const TextPair& pair);

// Replaces each "{}" in both texts, left to right, by the next argument.
TextPair format_text(const TextPair& pair, std::initializer_list<std::string_view> args);
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args);

// Every non-overlapping occurrence of pattern, scanned from the start,
// replaced; an empty pattern leaves the text as it is.
std::string replace_all(std::string_view text, std::string_view pattern,
                        std::string_view replacement);

}  // namespace qorvane
