// Shared by the share-link, subscription and node text tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "node.h"

namespace qorvane::testing_links {

// Sets QORVANE_LANG for one case and puts the previous value back.
class ScopedLang {
 public:
  explicit ScopedLang(const char* lang) {
    if (const char* old = std::getenv("QORVANE_LANG")) previous_ = old;
    if (lang != nullptr)
      setenv("QORVANE_LANG", lang, 1);
    else
      unsetenv("QORVANE_LANG");
  }
  ~ScopedLang() {
    if (previous_)
      setenv("QORVANE_LANG", previous_->c_str(), 1);
    else
      unsetenv("QORVANE_LANG");
  }
  ScopedLang(const ScopedLang&) = delete;
  ScopedLang& operator=(const ScopedLang&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Standard base64 with padding; url_safe swaps the alphabet and drops "=".
inline std::string encode_base64(std::string_view bytes, bool url_safe = false) {
  const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (!url_safe) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

// A parsed node against its compact JSON (key order included), or its
// failure against the text after a leading "!" in expected.
inline void expect_node(const Result<ProxyNode, std::string>& node, const std::string& expected) {
  if (!expected.empty() && expected.front() == '!') {
    ASSERT_FALSE(node.ok()) << to_json_text(*node);
    EXPECT_EQ(node.error(), expected.substr(1));
  } else {
    ASSERT_TRUE(node.ok()) << node.error();
    EXPECT_EQ(to_json_text(*node), expected);
  }
}

}  // namespace qorvane::testing_links
