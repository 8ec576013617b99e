/*
 * Turns a release-API answer into an AvailableUpdate, or into none when the running version is
 * already current. Versions must be "v" (optional for the running one) followed by three numeric
 * groups. The document is rejected when it is malformed, a draft or a prerelease. A newer release
 * also needs its platform archive, the checksum list and the signature, each uploaded exactly
 * once. Its notes are cut to whole grapheme clusters, and its download size is clamped into
 * int64_t.
 */
#include "QorvaneUI/UpgradeCenter/Releases.h"

#include <QString>
#include <QTextBoundaryFinder>

#include "QorvaneUI/Shell/AppLanguage.h"

namespace qorvane::ui {

#ifndef QORVANE_RELEASE_PLATFORM
#error "QORVANE_RELEASE_PLATFORM names the platform word of release archives"
#endif
// The platform word set by the build, used in every archive name.
const char* const kReleasePlatform = QORVANE_RELEASE_PLATFORM;

namespace {

constexpr size_t kNotesLength = 600;
constexpr std::string_view kChecksumList = "SHA256SUMS.txt";
constexpr std::string_view kChecksumSignature = "SHA256SUMS.txt.sig";

AppUpdateError read_error() {
  return {
      L("无法读取更新信息，请稍后重试。", "Could not read update info. Please try again later.")};
}

AppUpdateError not_ready_error() {
  return {L("新版安装包尚未准备好，请稍后重试。",
            "The new package isn't ready yet. Please try again later.")};
}

// Only an explicit JSON false counts, so a release whose draft or prerelease field is missing is
// rejected.
bool is_false(const JsonValue* value) {
  return value != nullptr && value->is_bool() && !value->as_bool();
}

}  // namespace

// Takes an optional leading "v", then exactly three dot-separated groups of 1 to 6 digits, with
// nothing after them. "v1.12.3" gives 1, 12, 3; "1.2" and "1.2.3-beta" fail, and so does
// "1234567.0.0", whose seventh digit is found where a dot must follow.
std::optional<AppVersion> AppVersion::parse(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  AppVersion version;
  size_t pos = 0;
  for (int group = 0; group < 3; ++group) {
    if (group > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int64_t number = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6) {
      number = number * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    version.parts.push_back(number);
  }
  if (pos != text.size()) return std::nullopt;
  return version;
}

std::string releaseArchiveName(std::string_view version) {
  return "Qorvane-" + std::string(version) + "-" + kReleasePlatform + ".zip";
}

// A name counts only when exactly one asset has it with state "uploaded"; both a missing asset and
// a duplicate fail.
bool UpdateRelease::hasUploadedAsset(std::string_view name, const JsonArray& assets) {
  int count = 0;
  for (const JsonValue& asset : assets) {
    const std::string* asset_name = asset.get_string("name");
    const std::string* state = asset.get_string("state");
    if (asset_name != nullptr && state != nullptr && *asset_name == name && *state == "uploaded")
      ++count;
  }
  return count == 1;
}

UpdateResult<std::optional<AvailableUpdate>> UpdateRelease::parse(std::string_view body,
                                                                  std::string_view runningVersion) {
  auto document = parse_json(body);
  if (!document.ok()) return fail(AppUpdateError{document.error()});
  const JsonValue& release = *document;
  if (!release.is_object()) return fail(read_error());
  if (!is_false(release.get("draft")) || !is_false(release.get("prerelease")))
    return fail(read_error());
  const std::string* tag = release.get_string("tag_name");
  // The tag must begin with "v" because the archive name drops that first character: "v1.2.3"
  // gives "Qorvane-1.2.3-<platform>.zip".
  if (tag == nullptr || tag->empty() || tag->front() != 'v') return fail(read_error());
  std::optional<AppVersion> offered = AppVersion::parse(*tag);
  std::optional<AppVersion> running = AppVersion::parse(runningVersion);
  if (!offered || !running) return fail(read_error());
  const JsonValue* assets = release.get("assets");
  if (assets == nullptr || !assets->is_array()) return fail(read_error());
  for (const JsonValue& asset : assets->as_array())
    if (!asset.is_object()) return fail(read_error());

  // The up-to-date case returns before the asset checks, so a current release with missing assets
  // is not an error.
  if (!(*running < *offered)) return std::optional<AvailableUpdate>();

  std::string archive = releaseArchiveName(std::string_view(*tag).substr(1));
  // install.sh fetches all three; without the signature staging can only fail.
  for (std::string_view name : {std::string_view(archive), kChecksumList, kChecksumSignature})
    if (!hasUploadedAsset(name, assets->as_array())) return fail(not_ready_error());

  AvailableUpdate update;
  update.tag = *tag;
  if (const std::string* notes = release.get_string("body"))
    update.notes = firstCharacters(*notes, kNotesLength);
  // The size comes from the first asset with the archive's name; a missing or non-numeric size
  // leaves downloadSize unchanged.
  for (const JsonValue& asset : assets->as_array()) {
    const std::string* name = asset.get_string("name");
    if (name == nullptr || *name != archive) continue;
    const JsonValue* size = asset.get("size");
    if (size != nullptr && size->is_number()) update.downloadSize = jsonInt64(*size);
    break;
  }
  return std::optional<AvailableUpdate>(std::move(update));
}

int64_t jsonInt64(const JsonValue& number) {
  if (auto i = number.to_int64()) return *i;
  // An integer that does not fit int64_t, which here can only be an unsigned one above its range,
  // is clamped to INT64_MAX.
  if (number.is_integer()) return INT64_MAX;  // unsigned above the signed range
  double d = number.to_double();
  // Doubles at or beyond the signed 64-bit bounds are clamped to them; any other double is
  // truncated toward zero, so 12.7 gives 12.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// The text is cut at grapheme boundaries, so a combining mark or emoji sequence is never split.
// Example: a count of 2 on "abc" ends at 2 and gives "ab"; on "a" the second call finds no
// boundary, and "a" is returned unchanged.
std::string firstCharacters(std::string_view text, size_t count) {
  QString whole = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, whole);
  qsizetype end = 0;
  for (size_t n = 0; n < count; ++n) {
    qsizetype next = finder.toNextBoundary();
    if (next < 0) return std::string(text);
    end = next;
  }
  return whole.left(end).toStdString();
}

}  // namespace qorvane::ui
