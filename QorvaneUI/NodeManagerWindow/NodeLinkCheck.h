// What pasted or scanned text holds: a node share link of a supported
// protocol, a subscription address, or neither. Decided before anything
// reaches the helper.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorvane::ui {

struct NodeLinkCheck {
  enum class Kind {
    link,          // `link` holds the first line that is a vless, vmess, ss or trojan link
    subscription,  // no share link, but a line that is an http or https address
    unsupported,   // neither
  };

  Kind kind = Kind::unsupported;
  std::string link;  // the line with blanks trimmed, letters as they were; link only

  // Every text is split at line breaks (CR LF is one break) and each line
  // trimmed of spaces and tabs; schemes compare ignoring ASCII case.
  static NodeLinkCheck check(const std::vector<std::string>& texts);

  bool operator==(const NodeLinkCheck& other) const {
    return kind == other.kind && (kind != Kind::link || link == other.link);
  }
};

}  // namespace qorvane::ui
