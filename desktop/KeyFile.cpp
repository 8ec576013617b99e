/*
 * Scans the text line by line for one key in one group, overwriting each match, so the last
 * matching line is returned.
 */
#include "desktop/KeyFile.h"

#include "base/unicode.h"

namespace qorvane::desktop {

std::optional<std::string> keyFileValue(std::string_view text, std::string_view group,
                                        std::string_view key) {
  std::optional<std::string> found;
  bool inGroup = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_unicode_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A header selects the group only when the trimmed line is exactly the name in brackets:
      // "[Net]" matches group Net, but "[Net] x" and "[Network]" do not.
      inGroup = line.size() == group.size() + 2 && line.back() == ']' &&
                line.substr(1, group.size()) == group;
      continue;
    }
    size_t equals = line.find('=');
    // Key lines before any header or in other groups are ignored; the value is everything after
    // the first "=".
    if (!inGroup || equals == std::string_view::npos) continue;
    if (trim_unicode_space(line.substr(0, equals)) == key)
      found = std::string(trim_unicode_space(line.substr(equals + 1)));
  }
  return found;
}

}  // namespace qorvane::desktop
