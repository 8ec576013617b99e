// Text cut into lines or pieces, as views into the text.
#pragma once

#include <string_view>
#include <vector>

namespace qorvane {

// The pieces between separators, empty ones included: "a,,b" gives "a", "", "b".
std::vector<std::string_view> split_pieces(std::string_view text, char separator);

// Lines that keep their line feeds, so joining them gives the text back byte
// for byte; the last line may have none, and an empty text has no lines.
std::vector<std::string_view> split_lines_keeping_ends(std::string_view text);

// Lines split at every LF without their line ends: the CRs right before an
// LF, or at the very end of the text, belong to the line end; a CR anywhere
// else stays in its line. A text that ends with a line break ends with an
// empty line.
std::vector<std::string_view> split_lines_without_ends(std::string_view text);

}  // namespace qorvane
