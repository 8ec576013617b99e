// Small Unicode helpers for UTF-8 text: validity, white space, lossy decoding, trimming.
#pragma once

#include <string>
#include <string_view>

namespace qorvane {

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The white space that pasted node text and subscription bodies may carry:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);

// Code points of valid UTF-8 text (bytes that begin one).
size_t code_point_count(std::string_view text);

// The last count code points of valid UTF-8 text (the whole text when it is shorter).
std::string_view last_code_points(std::string_view text, size_t count);

// Decodes the code point at pos and advances pos. A broken sequence gives
// U+FFFD and advances past its maximal subpart (as the WHATWG decoder does).
char32_t next_code_point(std::string_view text, size_t& pos);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of cp.
void append_utf8(std::string& out, char32_t cp);

// Byte length of the white-space code point starting at pos, 0 when none.
size_t unicode_space_at(std::string_view text, size_t pos);

std::string_view trim_unicode_space(std::string_view text);

// A line break: U+000A to U+000D, U+0085, U+2028 and U+2029.
bool is_line_break(char32_t cp);

// Trims spaces and tabs (U+0009 and the Unicode space separators) but no
// line breaks from both ends.
std::string_view trim_blanks(std::string_view text);
std::string remove_unicode_space(std::string_view text);

// Lower-cases ASCII letters only. Scheme words are compared against ASCII
// words, and no other character lower-cases to one of their letters.
std::string ascii_lower(std::string_view text);

// Equal once ASCII letters are lower-cased (header names, schemes, rule words).
bool ascii_equal_caseless(std::string_view a, std::string_view b);

// The value of one hexadecimal digit, -1 for any other character.
int hex_digit_value(char c);

}  // namespace qorvane
