#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config_parse.h"

namespace standin::detail {

[[noreturn]] void fail(const std::string& message) { throw LoadError(message); }

bool read_whole_file(const std::string& path, std::string& out, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    error = "open " + path + ": " + reason;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "read " + path + ": is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "open " + path + ": permission denied";
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool is_quoted(const YAML::Node& n) { return n.Tag() == "!"; }

std::optional<int64_t> parse_int(const std::string& text) {
  std::string s;
  for (char c : text) if (c != '_') s += c;
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    if (value > (INT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return negative ? -value : value;
}

std::optional<bool> parse_bool(const std::string& s) {
  static const char* const yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static const char* const no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
  for (const char* w : yes) if (s == w) return true;
  for (const char* w : no) if (s == w) return false;
  return std::nullopt;
}

namespace {

// The tag a type error names, as the core's YAML decoder resolves it.
std::string tag_of(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Null: return "!!null";
    default: break;
  }
  if (is_quoted(n)) return "!!str";
  if (parse_int(n.Scalar())) return "!!int";
  if (n.Scalar() == "true" || n.Scalar() == "false") return "!!bool";
  char* end = nullptr;
  std::strtod(n.Scalar().c_str(), &end);
  if (!n.Scalar().empty() && end && *end == '\0') return "!!float";
  return "!!str";
}

int line_of(const YAML::Node& n) { return n.Mark().line + 1; }

}  // namespace

[[noreturn]] void type_error(const YAML::Node& n, const std::string& into) {
  std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
  fail("yaml: unmarshal errors:\n  line " + std::to_string(line_of(n)) + ": cannot unmarshal " + tag_of(n) +
       shown + " into " + into);
}

YAML::Node resolve_merges(const YAML::Node& n, int depth) {
  if (depth > 64) fail("yaml: document nested too deeply");
  switch (n.Type()) {
    case YAML::NodeType::Sequence: {
      YAML::Node out(YAML::NodeType::Sequence);
      for (const auto& child : n) out.push_back(resolve_merges(child, depth + 1));
      return out;
    }
    case YAML::NodeType::Map: {
      YAML::Node out(YAML::NodeType::Map);
      std::set<std::string> seen;
      std::vector<YAML::Node> merges;
      for (const auto& entry : n) {
        const YAML::Node& key = entry.first;
        if (key.IsScalar() && key.Scalar() == "<<" && !is_quoted(key)) {
          merges.push_back(entry.second);
          continue;
        }
        if (key.IsScalar()) {
          if (!seen.insert(key.Scalar()).second) continue;
        }
        out.force_insert(resolve_merges(key, depth + 1), resolve_merges(entry.second, depth + 1));
      }
      std::vector<YAML::Node> sources;
      for (const auto& m : merges) {
        if (m.IsMap()) {
          sources.push_back(m);
        } else if (m.IsSequence()) {
          for (const auto& item : m) {
            if (!item.IsMap()) fail("yaml: map merge requires map or sequence of maps as the value");
            sources.push_back(item);
          }
        } else {
          fail("yaml: map merge requires map or sequence of maps as the value");
        }
      }
      for (const auto& source : sources) {
        YAML::Node resolved = resolve_merges(source, depth + 1);
        for (const auto& entry : resolved) {
          if (entry.first.IsScalar() && !seen.insert(entry.first.Scalar()).second) continue;
          out.force_insert(entry.first, entry.second);
        }
      }
      return out;
    }
    default:
      return YAML::Clone(n);
  }
}

YAML::Node field(const YAML::Node& map, const std::string& key) {
  if (!map.IsMap()) return YAML::Node();
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  }
  return YAML::Node();
}

bool present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

int64_t get_int(const YAML::Node& map, const std::string& key, int64_t fallback) {
  YAML::Node n = field(map, key);
  if (!present(n)) return fallback;
  if (!n.IsScalar() || is_quoted(n)) type_error(n, "int");
  auto v = parse_int(n.Scalar());
  if (!v) type_error(n, "int");
  return *v;
}

bool get_bool(const YAML::Node& map, const std::string& key, bool fallback) {
  YAML::Node n = field(map, key);
  if (!present(n)) return fallback;
  if (!n.IsScalar() || is_quoted(n)) type_error(n, "bool");
  auto v = parse_bool(n.Scalar());
  if (!v) type_error(n, "bool");
  return *v;
}

std::string get_string(const YAML::Node& map, const std::string& key, const std::string& fallback) {
  YAML::Node n = field(map, key);
  if (!present(n)) return fallback;
  if (!n.IsScalar()) type_error(n, "string");
  return n.Scalar();
}

std::vector<std::string> get_string_list(const YAML::Node& map, const std::string& key) {
  std::vector<std::string> out;
  YAML::Node n = field(map, key);
  if (!present(n)) return out;
  if (!n.IsSequence()) type_error(n, "[]string");
  for (const auto& item : n) {
    if (!item.IsScalar()) type_error(item, "string");
    out.push_back(item.Scalar());
  }
  return out;
}

std::optional<std::string> weak_string(const YAML::Node& map, const std::string& key, const std::string& context) {
  YAML::Node n = field(map, key);
  if (!present(n)) return std::nullopt;
  if (!n.IsScalar()) fail(context + "'" + key + "' expected type 'string', got unconvertible type");
  return n.Scalar();
}

std::optional<int64_t> weak_int(const YAML::Node& map, const std::string& key, const std::string& context) {
  YAML::Node n = field(map, key);
  if (!present(n)) return std::nullopt;
  if (!n.IsScalar()) fail(context + "'" + key + "' expected type 'int', got unconvertible type");
  if (auto b = parse_bool(n.Scalar()); b && !is_quoted(n)) return *b ? 1 : 0;
  auto v = parse_int(n.Scalar());
  if (!v) fail(context + "cannot parse '" + key + "' as int: strconv.ParseInt: parsing \"" + n.Scalar() +
               "\": invalid syntax");
  return *v;
}

std::optional<bool> weak_bool(const YAML::Node& map, const std::string& key, const std::string& context) {
  YAML::Node n = field(map, key);
  if (!present(n)) return std::nullopt;
  if (!n.IsScalar()) fail(context + "'" + key + "' expected type 'bool', got unconvertible type");
  if (auto b = parse_bool(n.Scalar())) return *b;
  if (auto i = parse_int(n.Scalar())) return *i != 0;
  fail(context + "cannot parse '" + key + "' as bool: strconv.ParseBool: parsing \"" + n.Scalar() +
       "\": invalid syntax");
}

}  // namespace standin::detail
