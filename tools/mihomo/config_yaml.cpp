/*
 * Reads size-limited regular files, splits and trims text, parses integer and boolean scalars, and
 * pulls typed fields out of a parsed YAML map. open_regular_file vets a path and hands an open
 * descriptor to read_whole_file, which also checks the limit while it reads. The get_ helpers are
 * strict: a quoted scalar is never an int or a bool, and a mismatch throws an unmarshal message
 * built from tag_of's tag and a one-based line. The weak_ helpers are lenient, converting between
 * booleans and numbers, and prefix their failures with a caller-supplied context.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config_parse.h"

namespace standin::detail {

// Every exception thrown by the field readers below passes through here as a LoadError.
[[noreturn]] void fail(const std::string& message) { throw LoadError(message); }

namespace {

// "open PATH: no such file or directory", as Go words a failed step.
std::string step_error(const char* step, const std::string& path, int code) {
  // Only the first character of the system text is lowered, with an unsigned cast so tolower never
  // sees a negative char.
  std::string reason = std::strerror(code);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return std::string(step) + " " + path + ": " + reason;
}

}  // namespace

// Returns an open read-only descriptor the caller must close, or -1 with error set; on success
// *size, when asked for, is the size fstat reported. Directories, devices, FIFOs and files over
// limit bytes are refused after opening, so the checks apply to the object actually opened.
int open_regular_file(const std::string& path, uint64_t limit, std::string& error,
                      uint64_t* size) {
  // Without blocking: a FIFO with no writer would hold the open forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = step_error("open", path, errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = step_error("read", path, errno);
  } else if (S_ISDIR(st.st_mode)) {
    // Directories get the system's is-a-directory text; other non-regular kinds have no errno of
    // their own, hence the literal message.
    error = step_error("read", path, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    error = "read " + path + ": not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    error = step_error("read", path, EFBIG);
  } else {
    if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    return fd;
  }
  ::close(fd);
  return -1;
}

// Fills out with the whole file, or returns false with error set and out possibly partly filled;
// the fstat size only sizes the reservation, and the loop decides when to stop.
bool read_whole_file(const std::string& path, uint64_t limit, std::string& out,
                     std::string& error) {
  uint64_t size = 0;
  int fd = open_regular_file(path, limit, error, &size);
  if (fd < 0) return false;
  out.clear();
  out.reserve(static_cast<size_t>(size));
  // The file can grow while it is read: one byte past the limit tells.
  char chunk[1 << 16];
  int failure = 0;
  // Each read asks for at most one byte beyond the limit. Example: limit 10 and a file grown to 15
  // bytes gives want = min(65536, 11) = 11, out reaches 11, the loop ends and the check below
  // turns that into EFBIG.
  while (out.size() <= limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, limit + 1 - out.size()));
    ssize_t n = ::read(fd, chunk, want);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failure = errno;
      break;
    }
  }
  ::close(fd);
  // Set only when reading succeeded, so a real I/O error is not hidden by the size test.
  if (failure == 0 && out.size() > limit) failure = EFBIG;
  if (failure != 0) {
    error = step_error("read", path, failure);
    return false;
  }
  return true;
}

// Strips only spaces and tabs from both ends; newlines stay, and an all-blank string yields "".
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// Keeps empty pieces: "a,,b" gives three, "" gives one empty piece and a trailing separator adds
// an empty last piece.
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

// Drops underscores first, then takes an optional sign and decimal, 0x hex or 0o octal digits;
// "1_000" gives 1000 and "0x1F" gives 31. An empty string or a sign alone yields nullopt.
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
  // The size must exceed i + 2, so "0x" alone is not taken as a prefix; it reaches the digit loop,
  // where 'x' is rejected.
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
    // Rejects before multiplying so value never passes INT64_MAX; "9223372036854775808" fails at
    // its last digit, since 922337203685477580 exceeds (INT64_MAX - 8) / 10.
    if (value > (INT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return negative ? -value : value;
}

// Matches whole words exactly in the listed casings; "tRue" or " yes" give nullopt, since no
// trimming or case folding is done.
std::optional<bool> parse_bool(const std::string& s) {
  static constexpr std::string_view yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  static constexpr std::string_view no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
  for (std::string_view w : yes) if (s == w) return true;
  for (std::string_view w : no) if (s == w) return false;
  return std::nullopt;
}

namespace {

// The tag a type error names, as the core's YAML decoder resolves it.
std::string tag_of(const Value& n) {
  switch (n.kind) {
    case Value::Kind::Map: return "!!map";
    case Value::Kind::Sequence: return "!!seq";
    case Value::Kind::Null: return "!!null";
    default: break;
  }
  // Order matters: a quoted scalar is always a string, and integer syntax wins over float, so 10
  // is !!int and 1.5 is !!float.
  if (n.quoted) return "!!str";
  if (parse_int(n.Scalar())) return "!!int";
  // Only these lowercase words count as !!bool, even though parse_bool accepts more spellings.
  if (n.Scalar() == "true" || n.Scalar() == "false") return "!!bool";
  char* end = nullptr;
  std::strtod(n.Scalar().c_str(), &end);
  // strtod must consume the whole text; an empty scalar is excluded explicitly and falls through
  // to !!str.
  if (!n.Scalar().empty() && end && *end == '\0') return "!!float";
  return "!!str";
}

}  // namespace

// The node's line is zero-based, hence the + 1; only scalar nodes have their text shown in
// backticks.
std::string unmarshal_error(const Value& n, const std::string& into) {
  std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
  return "yaml: unmarshal errors:\n  line " + std::to_string(n.line + 1) + ": cannot unmarshal " + tag_of(n) +
         shown + " into " + into;
}

[[noreturn]] void type_error(const Value& n, const std::string& into) { fail(unmarshal_error(n, into)); }

// Linear scan: with duplicate keys the first wins, non-scalar keys are skipped and a non-map
// yields nullptr.
const Value* field(const Value& map, std::string_view key) {
  if (!map.IsMap()) return nullptr;
  for (size_t i = 0; i < map.entries(); ++i) {
    if (map.key(i).IsScalar() && map.key(i).Scalar() == key) return &map.value(i);
  }
  return nullptr;
}

// A key set to null counts as missing, so callers fall back to their default.
bool present(const Value* n) { return n != nullptr && !n->IsNull(); }

// Only an unquoted scalar in parse_int syntax is accepted; a quoted "5" or a sequence throws
// rather than falling back.
int64_t get_int(const Value& map, std::string_view key, int64_t fallback) {
  const Value* n = field(map, key);
  if (!present(n)) return fallback;
  if (!n->IsScalar() || n->quoted) type_error(*n, "int");
  auto v = parse_int(n->Scalar());
  if (!v) type_error(*n, "int");
  return *v;
}

bool get_bool(const Value& map, std::string_view key, bool fallback) {
  const Value* n = field(map, key);
  if (!present(n)) return fallback;
  if (!n->IsScalar() || n->quoted) type_error(*n, "bool");
  auto v = parse_bool(n->Scalar());
  if (!v) type_error(*n, "bool");
  return *v;
}

// Any scalar, quoted or not, comes back as its text, so 5 and true give "5" and "true".
std::string get_string(const Value& map, std::string_view key, const std::string& fallback) {
  const Value* n = field(map, key);
  if (!present(n)) return fallback;
  if (!n->IsScalar()) type_error(*n, "string");
  return n->Scalar();
}

// Absent or null gives an empty list; a non-scalar item throws with that item's line, not the
// list's.
std::vector<std::string> get_string_list(const Value& map, std::string_view key) {
  std::vector<std::string> out;
  const Value* n = field(map, key);
  if (!present(n)) return out;
  if (!n->IsSequence()) type_error(*n, "[]string");
  out.reserve(n->items.size());
  for (const auto& item : n->items) {
    if (!item->IsScalar()) type_error(*item, "string");
    out.push_back(item->Scalar());
  }
  return out;
}

std::optional<std::string> weak_string(const Value& map, std::string_view key, const std::string& context) {
  const Value* n = field(map, key);
  if (!present(n)) return std::nullopt;
  if (!n->IsScalar()) fail(context + "'" + std::string(key) + "' expected type 'string', got unconvertible type");
  return n->Scalar();
}

std::optional<int64_t> weak_int(const Value& map, std::string_view key, const std::string& context) {
  const Value* n = field(map, key);
  if (!present(n)) return std::nullopt;
  if (!n->IsScalar()) fail(context + "'" + std::string(key) + "' expected type 'int', got unconvertible type");
  // An unquoted boolean word becomes 1 or 0 first, so on gives 1; a quoted "on" must parse as an
  // integer and fails.
  if (auto b = parse_bool(n->Scalar()); b && !n->quoted) return *b ? 1 : 0;
  auto v = parse_int(n->Scalar());
  if (!v) fail(context + "cannot parse '" + std::string(key) + "' as int: strconv.ParseInt: parsing \"" +
               n->Scalar() + "\": invalid syntax");
  return *v;
}

std::optional<bool> weak_bool(const Value& map, std::string_view key, const std::string& context) {
  const Value* n = field(map, key);
  if (!present(n)) return std::nullopt;
  if (!n->IsScalar()) fail(context + "'" + std::string(key) + "' expected type 'bool', got unconvertible type");
  // Quoting is ignored here: boolean words come first, then any integer counts with nonzero as
  // true, so "2" gives true and "0x0" false.
  if (auto b = parse_bool(n->Scalar())) return *b;
  if (auto i = parse_int(n->Scalar())) return *i != 0;
  fail(context + "cannot parse '" + std::string(key) + "' as bool: strconv.ParseBool: parsing \"" + n->Scalar() +
       "\": invalid syntax");
}

}  // namespace standin::detail
