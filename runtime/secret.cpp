/*
 * Reads the secret file under home, checks or repairs its UTF-8 by the rule, and returns it
 * trimmed; empty on any failure.
 */
#include "runtime/secret.h"

#include "base/file_io.h"
#include "base/unicode.h"
#include "runtime/files.h"

namespace qorvane::runtime {

std::string read_secret(const std::string& home, SecretText rule) {
  auto bytes = read_regular_file(join_path(home, kApiSecretFile), kSmallFileReadLimit);
  if (!bytes) return std::string();
  // Strict refuses invalid bytes outright; lossy repairs them on the next line.
  if (rule == SecretText::strict && !is_valid_utf8(*bytes)) return std::string();
  std::string text = rule == SecretText::lossy ? to_valid_utf8(*bytes) : std::move(bytes).value();
  return std::string(trim_unicode_space(text));
}

}  // namespace qorvane::runtime
