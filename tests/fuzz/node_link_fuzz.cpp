// NodeLinkCheck::check on any bytes, split into two texts at the first NUL.
// Property: it never fails, and a link is a trimmed line of its input: it
// occurs in one of the texts, holds no line break, has no blanks at either
// end and starts with a supported scheme in any letter case.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QorvaneUI/NodeManagerWindow/NodeLinkCheck.h"
#include "base/unicode.h"
#include "tests/fuzz/fuzz_check.h"

using qorvane::fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  size_t nul = bytes.find('\0');
  texts.emplace_back(bytes.substr(0, nul));
  if (nul != std::string_view::npos) texts.emplace_back(bytes.substr(nul + 1));

  qorvane::ui::NodeLinkCheck result = qorvane::ui::NodeLinkCheck::check(texts);
  if (result.kind != qorvane::ui::NodeLinkCheck::Kind::link) {
    if (!result.link.empty()) broken("a link text without a link", result.link);
    return 0;
  }
  const std::string& link = result.link;
  bool inside = false;
  for (const std::string& text : texts) inside = inside || text.find(link) != std::string::npos;
  if (!inside) broken("the link is not part of the input", link);
  if (qorvane::trim_blanks(link) != link) broken("the link has blanks at an end", link);
  for (size_t pos = 0; pos < link.size();)
    if (qorvane::is_line_break(qorvane::next_code_point(link, pos)))
      broken("the link holds a line break", link);
  std::string lowered = qorvane::ascii_lower(link);
  bool scheme = false;
  for (std::string_view prefix : {"vless://", "vmess://", "ss://", "trojan://"})
    scheme = scheme || lowered.compare(0, prefix.size(), prefix) == 0;
  if (!scheme) broken("the link has no supported scheme", link);
  return 0;
}
