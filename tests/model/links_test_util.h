// Shared by the share-link, subscription and node text tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "model/node.h"
#include "support/base64.h"
#include "support/temp_dir.h"

namespace qorvane::testing_links {

// Sets QORVANE_LANG for one case (unsets it for none) and puts the previous value back.
class ScopedLang {
 public:
  explicit ScopedLang(const char* lang) {
    if (lang != nullptr)
      env_.set("QORVANE_LANG", lang);
    else
      env_.unset("QORVANE_LANG");
  }

 private:
  testing::EnvOverride env_;
};

using testing::Base64Alphabet;
using testing::encode_base64;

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
