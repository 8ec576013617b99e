// The routing rules inside config.yaml: the top-level "rules:" block read
// line by line into switches, a fallback and custom rules, and written back
// with every line outside the block (but the mode line) kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "QorvaneUI/RoutingRules/RoutingModel.h"
#include "base/file_io.h"

namespace qorvane::ui {

struct RoutingDocument {
  std::string source;                 // the text exactly as parsed
  std::vector<std::string> prefix;    // the lines before the "rules:" header
  std::vector<std::string> suffix;    // the lines from the end of the block to the end
  std::vector<std::string> comments;  // comment lines of the block, whole, in order
  RoutingState state;
  std::vector<std::string> ruleTexts;  // every rule of the block, basics and fallback included
  std::string mode;                    // the mode line's value in lower case; "rule" without one

  // The whole configuration for `state` in this document's frame; the mode
  // line always says "rule".
  std::string render(const RoutingState& state) const;
};

RoutingResult<RoutingDocument> parseRoutingDocument(std::string_view text);

// Atomic write (a 0600 temporary sibling renamed over the target), then the
// target's bits set to 0600. The error names the file.
Result<void, FileError> writeProtectedFile(std::string_view data, const std::string& path);

enum class FileAccess { reading, writing };

// A file error as the user reads it: what failed, the file and the system's text.
std::string describeFileError(const FileError& error, FileAccess access);

// The whole file, which must be UTF-8; the error names the file.
RoutingResult<std::string> readUtf8File(const std::string& path);

}  // namespace qorvane::ui
