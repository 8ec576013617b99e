/*
 * Finds the application bundle around the running executable and reads string values from its
 * Info.plist with a small XML scanner. bundle_layout_for looks at the two folders above the
 * executable and accepts a bundle only when they are named MacOS and Contents under some further
 * folder; main_bundle feeds it /proc/self/exe. plist_string drives the scanner: next_tag steps
 * over comments, declarations and the document type, element_text takes decoded text up to a named
 * closing tag, and skip_value passes over a value of any depth. Any malformed or unexpected form
 * ends the lookup with none.
 */
#include "appcore/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace qorvane::appcore {

namespace {

// The folder above path; empty (not ".") when the path has no "/", so a
// bare program name has no bundle around it.
std::string_view parent(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // A slash at index 0 keeps "/" as the parent, so "/prog" gives "/" rather than the empty folder
  // that means no parent.
  return path.substr(0, slash == 0 ? 1 : slash);
}

// The few XML forms an Info.plist uses: elements, comments, the XML
// declaration and the document type, and the five named and the numeric
// character references.
struct Tag {
  // A view into the scanned text, so a Tag is only usable while that text lives.
  std::string_view name;
  bool closing = false;
  bool self_closing = false;
};

// Returns the next element tag at or after pos and moves pos past its ">"; none when no tag is
// left or a comment, declaration or tag is never closed.
std::optional<Tag> next_tag(std::string_view xml, size_t& pos) {
  for (;;) {
    size_t open = xml.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view rest = xml.substr(open);
    // A comment ends at "-->" and a declaration at "?>"; any other "<!" form, such as the document
    // type, leaves end_mark empty and ends at the first ">".
    std::string_view end_mark = rest.starts_with("<!--") ? "-->"
                                : rest.starts_with("<?") ? "?>"
                                                         : "";
    if (!end_mark.empty() || rest.starts_with("<!")) {
      size_t end = xml.find(end_mark.empty() ? ">" : end_mark, open + 2);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + (end_mark.empty() ? 1 : end_mark.size());
      continue;
    }
    size_t close = xml.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = xml.substr(open + 1, close - open - 1);
    Tag tag;
    if (inside.starts_with("/")) {
      tag.closing = true;
      inside.remove_prefix(1);
    }
    // A trailing "/" marks an empty element such as "<string/>", which has no text and no closing
    // tag.
    if (inside.ends_with("/")) {
      tag.self_closing = true;
      inside.remove_suffix(1);
    }
    // The name stops at the first space, tab or line end, so attributes are dropped; with none the
    // whole inside is the name.
    tag.name = inside.substr(0, inside.find_first_of(" \t\r\n"));
    pos = close + 1;
    return tag;
  }
}

// Replaces the five named references and decimal or hex numeric ones; a "&" with no later ";", an
// unknown name or a bad number fails the whole text.
std::optional<std::string> decode_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // The reference runs from "&" to the next ";": "&#65;" gives the digits "65", decimal, so cp
    // is 65 and "A" is appended.
    size_t semicolon = text.find(';', i);
    if (semicolon == std::string_view::npos) return std::nullopt;
    std::string_view name = text.substr(i + 1, semicolon - i - 1);
    if (name == "amp")
      out += '&';
    else if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "quot")
      out += '"';
    else if (name == "apos")
      out += '\'';
    else if (name.starts_with("#")) {
      bool hex = name.starts_with("#x");
      std::string_view digits = name.substr(hex ? 2 : 1);
      // At most eight digits keeps cp from overflowing: eight hex digits fit in 32 bits and eight
      // decimal ones stay below 10^8.
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      char32_t cp = 0;
      for (char c : digits) {
        int d = hex ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
      }
      // Zero, values past U+10FFFF and the surrogate range D800 to DFFF are no characters UTF-8
      // can carry.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      append_utf8(out, cp);
    } else {
      return std::nullopt;
    }
    // i lands on the ";" and the loop's ++i moves past it.
    i = semicolon;
  }
  return out;
}

// The text of the element just opened, up to its closing tag; pos moves past that tag.
std::optional<std::string> element_text(std::string_view xml, size_t& pos, std::string_view name) {
  // The first matching closing tag counts, without nesting; pos moves past it even when decoding
  // fails, and the caller then gives up.
  std::string close = "</" + std::string(name) + ">";
  size_t end = xml.find(close, pos);
  if (end == std::string_view::npos) return std::nullopt;
  std::optional<std::string> text = decode_text(xml.substr(pos, end - pos));
  pos = end + close.size();
  return text;
}

// Skips the value whose opening tag was just read.
bool skip_value(std::string_view xml, size_t& pos, const Tag& opened) {
  if (opened.self_closing) return true;
  // depth counts open elements whatever their names, so "<array><string>a</string></array>" is
  // passed once "</array>" brings it to zero; text between tags is never looked at.
  int depth = 1;
  while (depth > 0) {
    std::optional<Tag> tag = next_tag(xml, pos);
    if (!tag) return false;
    // Self-closing tags inside the value open nothing and leave depth as it is.
    if (tag->self_closing) continue;
    depth += tag->closing ? -1 : 1;
  }
  return true;
}

}  // namespace

// For "/opt/Q.app/Contents/MacOS/qorvane" the bundle is "/opt/Q.app" with in_bundle true; for the
// relative "Contents/MacOS/x" the folder above Contents is empty, so the layout is
// "Contents/MacOS" without a bundle.
BundleLayout bundle_layout_for(std::string_view executable) {
  std::string_view folder = parent(executable);
  std::string_view contents = parent(folder);
  if (last_component(folder) == "MacOS" && last_component(contents) == "Contents" &&
      !parent(contents).empty())
    return {std::string(parent(contents)), true};
  return {std::string(folder), false};
}

std::string executable_path() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminating NUL, so its count is the length; a count that fills the buffer
  // may be cut off and gives the empty path.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// An empty executable path gives an empty folder with in_bundle false.
BundleLayout main_bundle() {
  return bundle_layout_for(executable_path());
}

// Joins without checking the bundle or the program; with in_bundle false the Contents/MacOS part
// is still added.
std::string bundle_executable(const BundleLayout& bundle, std::string_view name) {
  return bundle.path + "/Contents/MacOS/" + std::string(name);
}

std::optional<std::string> bundle_resources(const BundleLayout& bundle) {
  std::string folder = bundle.path + "/Contents/Resources";
  // None when there is no such folder, as when path is a plain executable folder.
  if (!is_folder(folder)) return std::nullopt;
  return folder;
}

std::optional<std::string> info_string(const BundleLayout& bundle, std::string_view key) {
  // A missing file or one that is not UTF-8 gives none, the same as a missing key.
  std::optional<std::string> plist = read_utf8_file(bundle.path + "/Contents/Info.plist");
  if (!plist) return std::nullopt;
  return plist_string(*plist, key);
}

std::optional<std::string> plist_string(std::string_view plist, std::string_view key) {
  size_t pos = 0;
  std::optional<Tag> tag;
  // The top-level dictionary is the first element inside <plist>.
  do {
    tag = next_tag(plist, pos);
  } while (tag && tag->name == "plist" && !tag->closing);
  if (!tag || tag->name != "dict" || tag->closing || tag->self_closing) return std::nullopt;
  // Entries are read as key then value in order, and the first key whose text equals key decides,
  // so a later duplicate is never reached.
  for (;;) {
    tag = next_tag(plist, pos);
    if (!tag || tag->closing || tag->name != "key")
      return std::nullopt;  // also the dictionary's end
    std::optional<std::string> name =
        tag->self_closing ? std::string() : element_text(plist, pos, "key");
    if (!name) return std::nullopt;
    std::optional<Tag> value = next_tag(plist, pos);
    if (!value || value->closing) return std::nullopt;
    if (*name == key) {
      // A matching key whose value is not a <string> gives none instead of going on to a later
      // duplicate.
      if (value->name != "string") return std::nullopt;
      // "<string/>" is the empty string, not none.
      if (value->self_closing) return std::string();
      return element_text(plist, pos, "string");
    }
    // A value of any other key, nested or not, is passed over whole before the next key is read.
    if (!skip_value(plist, pos, *value)) return std::nullopt;
  }
}

}  // namespace qorvane::appcore
