/*
 * Plain implementations of the shell services. L chooses between the two texts through pick_text,
 * and coreHome works out the runtime directory once, on its first call, and caches it in a
 * function-local static. apiSecret reads the secret again from that directory on every call.
 */
#include "QorvaneUI/RoutingRules/ShellServices.h"

#include <cstdlib>

#include "base/file_io.h"
#include "base/text.h"
#include "base/unicode.h"

namespace qorvane::ui {

std::string L(std::string_view zh, std::string_view en) {
  return pick_text(TextPair{std::string(zh), std::string(en)});
}

const std::string& coreHome() {
  static const std::string home = [] {
    // A set MIHOMO_HOME wins even when it is empty; an unset HOME gives "/.config/mihomo".
    if (const char* set = std::getenv("MIHOMO_HOME")) return std::string(set);
    const char* user = std::getenv("HOME");
    return std::string(user != nullptr ? user : "") + "/.config/mihomo";
  }();
  return home;
}

std::string controllerAddress() {
  return "127.0.0.1:9090";
}

std::string readApiSecret(const std::string& home) {
  auto bytes = read_file_bytes(home + "/.api-secret");
  // A missing file and a file that is not valid UTF-8 both give the empty string, which callers
  // treat as "no secret".
  if (!bytes || !is_valid_utf8(*bytes)) return std::string();
  return std::string(trim_unicode_space(*bytes));
}

std::string apiSecret() {
  return readApiSecret(coreHome());
}

}  // namespace qorvane::ui
