// Versions and the latest-release document: whether a published release is
// newer than the running build and complete enough to install.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qorvane::ui {

// The one error of the updater: a ready user message in the language of the
// moment it was made.
struct AppUpdateError {
  std::string message;

  bool operator==(const AppUpdateError&) const = default;
};

template <class T>
using UpdateResult = Result<T, AppUpdateError>;

// Three numbers of one to six digits, "v" prefix allowed.
struct AppVersion {
  std::vector<int64_t> parts;

  static std::optional<AppVersion> parse(std::string_view text);

  // Element by element; a shorter list that agrees so far is smaller.
  std::strong_ordering operator<=>(const AppVersion& other) const { return parts <=> other.parts; }
  bool operator==(const AppVersion& other) const = default;
};

// A newer release whose package, checksum list and its signature are uploaded.
struct AvailableUpdate {
  std::string tag;           // as published, with its leading "v"
  std::string notes;         // at most the first 600 user-perceived characters of the body
  int64_t downloadSize = 0;  // the archive asset's size; 0 when not stated

  std::string version() const { return tag.empty() ? tag : tag.substr(1); }
  bool operator==(const AvailableUpdate&) const = default;
};

// The platform word of this build's release archive ("linux-x86_64").
extern const char* const kReleasePlatform;

// "Qorvane-<version>-<platform>.zip" for a version without its "v".
std::string releaseArchiveName(std::string_view version);

struct UpdateRelease {
  // The update a latest-release body offers over the running version, none
  // when it is not newer. A body that is not JSON fails with the reader's own
  // message; the other failures carry the read or not-ready text.
  static UpdateResult<std::optional<AvailableUpdate>> parse(std::string_view body,
                                                            std::string_view runningVersion);

  // Exactly one asset of that name whose state is "uploaded".
  static bool hasUploadedAsset(std::string_view name, const JsonArray& assets);
};

// A JSON number as a signed 64-bit value: integers that fit, floats cut
// toward zero, both held to the range.
int64_t jsonInt64(const JsonValue& number);

// The first count grapheme clusters of a UTF-8 text.
std::string firstCharacters(std::string_view text, size_t count);

}  // namespace qorvane::ui
