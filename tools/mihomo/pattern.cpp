/*
 * Compiles a pattern in UTF mode that tolerates invalid UTF-8 in subjects, and frees the compiled
 * code in the destructor. search makes new match data on each call, so threads share only the
 * compiled code.
 */
#include "pattern.h"

// Must come before the header to select PCRE2's 8-bit API.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace standin {

std::shared_ptr<Pattern> Pattern::compile(const std::string& pattern, std::string& error) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (compiled == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    error = "invalid regex " + pattern + ": " + reinterpret_cast<char*>(buffer);
    return nullptr;
  }
  std::shared_ptr<Pattern> out(new Pattern());
  out->code_ = compiled;
  return out;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Pattern::search(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) return false;
  // An unanchored search from offset 0; no match and match errors both return false.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

}  // namespace standin
