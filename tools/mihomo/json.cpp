/*
 * Builds, serializes and parses Json values. Json::dump walks the tree recursively through
 * dump_to, writing object members in the map's key order and escaping strings with json_quote.
 * parse_json_prefix runs a recursive-descent Parser from offset zero and stops after the first
 * complete value. Each parser helper leaves pos_ just past what it consumed. Any syntax error,
 * including a bad escape or a raw control character in a string, yields no value at all.
 */
#include "json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace standin {

// Only a Null value converts to an object. A missing key is default-inserted as null, so reading
// through this operator can add members.
Json& Json::operator[](const std::string& key) {
  if (type_ == Type::Null) type_ = Type::Object;
  return object_[key];
}

void Json::push(Json value) {
  if (type_ == Type::Null) type_ = Type::Array;
  array_.push_back(std::move(value));
}

// The exact match is a map lookup. The fallback scans in key order, so with "NAME" and "Name" both
// present, a lookup for "name" returns "NAME", because 'A' sorts before 'a'.
const Json* Json::find_field(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  auto exact = object_.find(std::string(key));
  if (exact != object_.end()) return &exact->second;
  for (const auto& [name, value] : object_) {
    // Only keys of equal length are compared, and only ASCII letters are folded.
    if (name.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char a = name[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return &value;
  }
  return nullptr;
}

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void Json::dump_to(std::string& out) const {
  switch (type_) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += bool_ ? "true" : "false"; break;
    case Type::Int: out += std::to_string(int_); break;
    case Type::Float: {
      // JSON has no NaN or Infinity, so non-finite values are written as null.
      if (!std::isfinite(float_)) { out += "null"; break; }
      char buf[64];
      // Seventeen significant digits round-trip any double. 0.1 prints as 0.10000000000000001, and
      // 2.0 prints as 2 with no decimal point.
      std::snprintf(buf, sizeof buf, "%.17g", float_);
      out += buf;
      break;
    }
    case Type::String: out += json_quote(string_); break;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : array_) {
        if (!first) out += ',';
        first = false;
        item.dump_to(out);
      }
      out += ']';
      break;
    }
    case Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : object_) {
        if (!first) out += ',';
        first = false;
        out += json_quote(key);
        out += ':';
        value.dump_to(out);
      }
      out += '}';
      break;
    }
  }
}

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // depth counts the containers entered, so any value reached at a depth above 200 fails the
  // parse.
  std::optional<Json> value(int depth) {
    if (depth > 200) return std::nullopt;
    skip_space();
    if (pos_ >= text_.size()) return std::nullopt;
    char c = text_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return Json(std::move(*s));
    }
    // literal checks only a prefix, so "trueish" at the top level gives true and the rest is
    // ignored.
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    if (literal("null")) return Json(nullptr);
    // Everything else goes to number, which rejects input that does not start like a number.
    return number();
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Json> number() {
    size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    // An integer part is required: ".5" and a lone "-" fail, while "-0" is accepted.
    if (pos_ == digits) return std::nullopt;
    // Leading zeros are rejected, so "01" fails while "0" and "0.5" pass.
    if (text_[digits] == '0' && pos_ - digits > 1) return std::nullopt;
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      size_t f = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ == f) return std::nullopt;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      size_t e = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      if (pos_ == e) return std::nullopt;
    }
    std::string token(text_.substr(start, pos_ - start));
    // An integer that overflows int64 makes strtoll set ERANGE and falls through to strtod, so
    // 9223372036854775808 becomes a Float.
    if (!is_float) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(token.c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0') return Json(static_cast<int64_t>(v));
    }
    return Json(std::strtod(token.c_str(), nullptr));
  }

  // Writes the code point as one to four UTF-8 bytes. For example, U+00E9 becomes 0xC3 0xA9.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits and fails on short input or a non-hex character, with pos_ left
  // past whatever was read.
  std::optional<uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  // The caller has checked that pos_ sits on the opening quote.
  std::optional<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return out;
      // JSON forbids raw control characters below 0x20 inside strings.
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              // Restoring pos_ lets the following escape be parsed on its own, and the lone high
              // surrogate becomes U+FFFD.
              pos_ = save;
              code = 0xFFFD;
            }
          } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
          }
          append_utf8(out, code);
          break;
        }
        default: return std::nullopt;
      }
    }
    // Input that ends before the closing quote fails.
    return std::nullopt;
  }

  std::optional<Json> array(int depth) {
    ++pos_;
    Json out = Json::array();
    skip_space();
    // Handles the empty array. A trailing comma such as "[1,]" fails, because value then meets ']'
    // and number rejects it.
    if (pos_ < text_.size() && text_[pos_] == ']') { ++pos_; return out; }
    for (;;) {
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      out.push(std::move(*item));
      skip_space();
      if (pos_ >= text_.size()) return std::nullopt;
      char c = text_[pos_++];
      if (c == ']') return out;
      if (c != ',') return std::nullopt;
    }
  }

  std::optional<Json> object(int depth) {
    ++pos_;
    Json out = Json::object();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') { ++pos_; return out; }
    for (;;) {
      skip_space();
      // Object keys must be strings.
      if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_++] != ':') return std::nullopt;
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      // With duplicate keys, the last value wins.
      out[*key] = std::move(*item);
      skip_space();
      if (pos_ >= text_.size()) return std::nullopt;
      char c = text_[pos_++];
      if (c == '}') return out;
      if (c != ',') return std::nullopt;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// No check is made that only whitespace follows the value.
std::optional<Json> parse_json_prefix(std::string_view text) {
  Parser parser(text);
  return parser.value(0);
}

}  // namespace standin
