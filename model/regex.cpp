// Wraps PCRE2 for UTF-8 patterns; the width macro must come before pcre2.h so that the 8-bit names
// are the ones declared. The constructor compiles the pattern with Unicode properties, tries JIT
// and builds one match context that carries the match, depth and heap limits. search runs a single
// match with that context and turns the offsets into views of the caller's text. A pattern that
// fails to compile leaves both members null, which search reports as no match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "model/regex.h"

#include <pcre2.h>

namespace qorvane {
namespace {

// Generous for the linear patterns of this program, yet a bound on a
// pattern that would backtrack without end.
constexpr uint32_t kMatchLimit = 50'000'000;
constexpr uint32_t kDepthLimit = 100'000;
// PCRE2 takes the heap limit in kibibytes, so this is 64 MiB.
constexpr uint32_t kHeapLimitKiB = 64 * 1024;

}  // namespace

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) {
  pcre2_compile_context* compile = pcre2_compile_context_create(nullptr);
  // Lines end at any Unicode line break, as in other regex engines with
  // multi-line anchors.
  pcre2_set_newline(compile, PCRE2_NEWLINE_ANY);
  uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                                   &error, &offset, compile);
  pcre2_compile_context_free(compile);
  // On failure both members stay null: the PCRE2 free functions do nothing on null in the
  // destructor, and search returns nullopt.
  if (code == nullptr) return;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, kMatchLimit);
  pcre2_set_depth_limit(context, kDepthLimit);
  pcre2_set_heap_limit(context, kHeapLimitKiB);
  // The members are set only after every step before them succeeded.
  code_ = code;
  context_ = context;
}

Regex::~Regex() {
  pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

std::optional<Regex::Groups> Regex::search(std::string_view text) const {
  if (code_ == nullptr) return std::nullopt;
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (data == nullptr) return std::nullopt;
  // A default string_view has a null data pointer; the empty literal gives pcre2_match a valid
  // address to read from.
  const char* subject = text.data() != nullptr ? text.data() : "";
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, 0, data,
                       static_cast<pcre2_match_context*>(context_));
  std::optional<Groups> result;
  // A positive rc is a match. No match, a hit limit and invalid UTF-8 all give negative codes and
  // leave result empty.
  if (rc > 0) {
    uint32_t count = pcre2_get_ovector_count(data);
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Groups groups(count);
    for (uint32_t i = 0; i < count; ++i) {
      // A group that took no part in the match keeps its nullopt.
      if (ovector[2 * i] == PCRE2_UNSET) continue;
      // The views point into the caller's text and are valid only as long as it is.
      groups[i] = std::string_view(subject, text.size()).substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
    }
    result = std::move(groups);
  }
  pcre2_match_data_free(data);
  return result;
}

}  // namespace qorvane
