// config.yaml as lines: its top-level key lines, the blocks they open, and
// the run copy with the controller secret filled in. The chain rewrite and the
// routing rules both edit whole top-level blocks through these; each keeps its
// own rule for what white space may stand before a key's colon.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvane::runtime {

// What may stand between a top-level key and its colon.
enum class KeySpace {
  blanks,   // spaces and tabs: the chain rewrite and the secret line
  unicode,  // any Unicode white space, as a regular expression's \s: the rules block
};

// The key of a top-level key line: from the line's first character one or
// more ASCII letters, digits, "_" or "-", then optional white space and ":".
// Quoted keys, indented lines, comments and list items have none.
std::optional<std::string_view> top_level_key(std::string_view line, KeySpace space);

// The first line at or after from that is a top-level key line (of any key);
// lines.size() when there is none: where the block before it ends.
size_t next_top_level_key(const std::vector<std::string_view>& lines, size_t from,
                          KeySpace space);

// What the run copy holds where the secret is empty.
enum class EmptySecret {
  fills_placeholder,  // the placeholder becomes the empty text (the helper's run copy)
  keeps_placeholder,  // the text stays as it is (the routing rules' run copy)
};

// The run copy of a configuration: the placeholder replaced by the secret on
// the top-level "secret:" lines only. Node data elsewhere in the file may
// come from a subscription, so a placeholder there stays as it is: the
// secret never reaches a node's server. Every other byte is kept.
std::string fill_secret(std::string_view config, std::string_view secret, EmptySecret rule);

}  // namespace qorvane::runtime
