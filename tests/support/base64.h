// Base64 text of test and benchmark inputs.
#pragma once

#include <string>
#include <string_view>

namespace qorvane::testing {

enum class Base64Alphabet {
  standard,  // "+/" with "=" padding
  url_safe,  // "-_" without padding
};

std::string encode_base64(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace qorvane::testing
