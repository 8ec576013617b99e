// Base64 (RFC 4648) as share links and subscriptions use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorvane {

// Lenient on input, strict on content: Unicode white space is dropped, "-"
// and "_" read as "+" and "/", missing "=" padding is added; the result must
// then be canonical standard base64 (padding only at the end, unused bits
// zero). Nothing on failure; an empty text gives no bytes.
std::optional<std::string> decode_base64_text(std::string_view text);

}  // namespace qorvane
