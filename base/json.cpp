/*
 * Implements a JSON value tree, a writer and a reader. JsonValue keeps its payload in a variant
 * whose arrays and objects sit behind shared pointers, so copies are cheap, and mutable_array or
 * mutable_object copy a shared container before any change. JsonObject keeps its entries in
 * insertion order in a vector. Once it holds kIndexFrom of them, it adds an open-addressing index
 * of entry positions plus one, hashed with a per-process SipHash key. The writer escapes strings
 * through a byte table and escape_at and can sort keys bytewise. The reader is a recursive descent
 * parser with a depth cap that keeps integers exact when they fit 64 bits.
 */
#include "base/json.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/unicode.h"

namespace qorvane {

// ---- JsonValue ----

JsonValue::JsonValue(JsonArray array)
    : data_(std::make_shared<JsonArray>(std::move(array))) {}
JsonValue::JsonValue(JsonObject object)
    : data_(std::make_shared<JsonObject>(std::move(object))) {}

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.data_ = b;
  return v;
}

// Non-negative values are stored as unsigned, so 5 from integer() and 5 from unsigned_integer()
// share one variant index and compare equal; only negatives use the signed alternative.
JsonValue JsonValue::integer(int64_t i) {
  JsonValue v;
  if (i >= 0)
    v.data_ = static_cast<uint64_t>(i);
  else
    v.data_ = i;
  return v;
}

JsonValue JsonValue::unsigned_integer(uint64_t u) {
  JsonValue v;
  v.data_ = u;
  return v;
}

// A float 1.0 sits at its own index and never equals integer 1 under operator==.
JsonValue JsonValue::floating(double d) {
  JsonValue v;
  v.data_ = d;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.data_ = std::move(s);
  return v;
}

JsonValue JsonValue::array() { return JsonValue(JsonArray{}); }
JsonValue JsonValue::object() { return JsonValue(JsonObject{}); }

JsonValue json_string(std::string text) { return JsonValue::string(std::move(text)); }

// Variant indices are 0 null, 1 bool, 2 unsigned, 3 signed, 4 double, 5 string, 6 array and 7
// object; this switch, number_kind and operator== all rely on that order.
JsonValue::Kind JsonValue::kind() const {
  switch (data_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3:
    case 4: return Kind::Number;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    default: return Kind::Object;
  }
}

// Anything that is not an integer, non-numbers included, reports Float.
JsonValue::NumberKind JsonValue::number_kind() const {
  if (data_.index() == 2) return NumberKind::Unsigned;
  if (data_.index() == 3) return NumberKind::Signed;
  return NumberKind::Float;
}

// Large integers lose precision here, e.g. 2^53+1 rounds to 2^53; non-numbers give 0.0.
double JsonValue::to_double() const {
  switch (data_.index()) {
    case 2: return static_cast<double>(std::get<2>(data_));
    case 3: return static_cast<double>(std::get<3>(data_));
    case 4: return std::get<4>(data_);
    default: return 0.0;
  }
}

// An unsigned value above INT64_MAX gives none, and so does any float, even one without a
// fraction.
std::optional<int64_t> JsonValue::to_int64() const {
  if (data_.index() == 2) {
    uint64_t u = std::get<2>(data_);
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (data_.index() == 3) return std::get<3>(data_);
  return std::nullopt;
}

// Copy on write: when another JsonValue shares the array (use_count above 1), this one takes its
// own copy first, so changes never show through copies. std::get throws bad_variant_access when
// the value is not an array.
JsonArray& JsonValue::mutable_array() {
  auto& p = std::get<6>(data_);
  if (p.use_count() > 1) p = std::make_shared<JsonArray>(*p);
  return *p;
}

JsonObject& JsonValue::mutable_object() {
  auto& p = std::get<7>(data_);
  if (p.use_count() > 1) p = std::make_shared<JsonObject>(*p);
  return *p;
}

// Null for a value that is not an object as well as for a missing key.
const JsonValue* JsonValue::get(std::string_view key) const {
  if (!is_object()) return nullptr;
  return as_object().get(key);
}

bool is_true(const JsonValue* value) {
  return value != nullptr && value->is_bool() && value->as_bool();
}

// Null when the key is missing or its value is not a string; the pointer is valid only until the
// object next changes.
const std::string* JsonValue::get_string(std::string_view key) const {
  const JsonValue* v = get(key);
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->as_string();
}

// An existing key gets the new value in place and keeps its position; a new key goes to the end.
// Throws when this value is not an object.
void JsonValue::set(std::string key, JsonValue value) {
  mutable_object().insert(std::move(key), std::move(value));
}

void JsonValue::push_back(JsonValue value) { mutable_array().push_back(std::move(value)); }

// 0 for scalars.
size_t JsonValue::size() const {
  if (is_array()) return as_array().size();
  if (is_object()) return as_object().size();
  return 0;
}

// Different variant indices are unequal, so integer 1 and floating 1.0 differ. Containers that
// share one pointer are equal without comparing their contents.
bool JsonValue::operator==(const JsonValue& other) const {
  if (data_.index() != other.data_.index()) return false;
  switch (data_.index()) {
    case 0: return true;
    case 1: return std::get<1>(data_) == std::get<1>(other.data_);
    case 2: return std::get<2>(data_) == std::get<2>(other.data_);
    case 3: return std::get<3>(data_) == std::get<3>(other.data_);
    case 4: return std::get<4>(data_) == std::get<4>(other.data_);
    case 5: return std::get<5>(data_) == std::get<5>(other.data_);
    case 6: {
      const auto& a = std::get<6>(data_);
      const auto& b = std::get<6>(other.data_);
      return a == b || *a == *b;
    }
    default: {
      const auto& a = std::get<7>(data_);
      const auto& b = std::get<7>(other.data_);
      return a == b || *a == *b;
    }
  }
}

// ---- JsonObject ----

namespace {

// Keys come from outside (subscriptions), and the standard string hash has a
// fixed seed: keys can be chosen to crowd the index and make every lookup
// scan. SipHash-1-3 under a per-process random key cannot be aimed at.
struct SipKey {
  uint64_t k0 = 0, k1 = 0;
  SipKey() {
    uint64_t k[2] = {};
    // If getrandom fails or returns short, the key is taken from the steady clock and from this
    // object's address mixed with the process id.
    if (getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
      k[0] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      k[1] = reinterpret_cast<uintptr_t>(this) ^ static_cast<uint64_t>(getpid());
    }
    k0 = k[0], k1 = k[1];
  }
};

// Called only with 13, 16, 17, 21 or 32, never 0 or 64, where one of the shifts would be
// undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
  v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
  v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
  v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
}

}  // namespace

size_t keyed_string_hash(std::string_view key) {
  // A function-local static: the key is drawn once per process, on first use, with thread-safe
  // initialisation.
  static const SipKey sip;
  uint64_t v0 = 0x736f6d6570736575ull ^ sip.k0, v1 = 0x646f72616e646f6dull ^ sip.k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ sip.k0, v3 = 0x7465646279746573ull ^ sip.k1;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t n = key.size(), i = 0;
  // Each full 8-byte block is read little-endian whatever the host byte order, and gets one
  // compression round.
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<uint64_t>(p[i + b]) << (8 * b);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final word holds the key length's low byte in its top byte and the 0 to 7 leftover bytes
  // below it; e.g. a 10-byte key gives last = (10 << 56) | p[8] | p[9] << 8.
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (int b = 0; i + b < n; ++b) last |= static_cast<uint64_t>(p[i + b]) << (8 * b);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  // Finalisation: the 0xff flag and three rounds, then the four state words folded into one.
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return static_cast<size_t>(v0 ^ v1 ^ v2 ^ v3);
}

// Linear probing from the hash's home slot returns the slot that holds key or the first empty
// slot, which is where key would go. The table must have a power-of-two size and at least one
// empty slot, or the loop never ends; index_add keeps it at most half full.
size_t JsonObject::slot_of(std::string_view key) const {
  size_t mask = slots_.size() - 1;
  size_t s = keyed_string_hash(key) & mask;
  while (slots_[s] != 0) {
    if (entries_[slots_[s] - 1].first == key) return s;
    s = (s + 1) & mask;
  }
  return s;
}

// Below kIndexFrom entries there is no index and a linear scan is used. Slot value 0 means empty,
// which is why slots hold entry position plus one.
size_t JsonObject::find(std::string_view key) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == key) return i;
    return npos;
  }
  size_t s = slot_of(key);
  return slots_[s] == 0 ? npos : slots_[s] - 1;
}

// Picks the smallest power of two, at least 16, that is at least twice the entry count; e.g. 20
// entries give 64, since 32 < 40. Keys are distinct, so reinsertion needs no key comparison.
void JsonObject::index_rebuild() {
  size_t cap = 16;
  while (cap < entries_.size() * 2) cap *= 2;
  slots_.assign(cap, 0);
  size_t mask = cap - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t s = keyed_string_hash(entries_[i].first) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(i + 1);
  }
}

void JsonObject::index_add(size_t entry) {
  if (slots_.empty()) {
    // A small object gets its index all at once, on reaching kIndexFrom entries.
    if (entries_.size() >= kIndexFrom) index_rebuild();
    return;
  }
  // Called after the entry is appended, so the size includes it; the table is rebuilt once the
  // load would pass one half.
  if (entries_.size() * 2 > slots_.size()) {
    index_rebuild();
    return;
  }
  size_t s = slot_of(entries_[entry].first);
  slots_[s] = static_cast<uint32_t>(entry + 1);
}

// Linear-probing removal with backward shift, so no tombstones pile up.
void JsonObject::index_erase(std::string_view key) {
  size_t mask = slots_.size() - 1;
  size_t hole = slot_of(key);
  if (slots_[hole] == 0) return;
  size_t j = hole;
  for (;;) {
    j = (j + 1) & mask;
    if (slots_[j] == 0) break;
    size_t home = keyed_string_hash(entries_[slots_[j] - 1].first) & mask;
    // A later entry moves into the hole only when its home slot lies outside the cyclic range
    // (hole, j], that is when its probe passed the hole; the second form covers j having wrapped.
    // E.g. with mask 15, hole 14 and j 1, homes 15, 0 and 1 stay, while home 3 moves.
    bool movable = (hole <= j) ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = 0;
}

// The entries must already have distinct keys, and nothing checks this; with a duplicate, lookups
// would reach only one of them.
JsonObject JsonObject::from_distinct(std::vector<Entry> entries) {
  JsonObject object;
  object.entries_ = std::move(entries);
  if (object.entries_.size() >= kIndexFrom) object.index_rebuild();
  return object;
}

const JsonValue* JsonObject::get(std::string_view key) const {
  size_t i = find(key);
  return i == npos ? nullptr : &entries_[i].second;
}

JsonValue* JsonObject::get(std::string_view key) {
  size_t i = find(key);
  return i == npos ? nullptr : &entries_[i].second;
}

void JsonObject::insert(std::string key, JsonValue value) {
  size_t i = find(key);
  if (i != npos) {
    entries_[i].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  index_add(entries_.size() - 1);
}

// Swap-and-pop: the last entry moves into the removed one's place, so removal is O(1) but reorders
// what remains; e.g. removing a from a,b,c leaves c,b. With an index, the key's slot is cleared
// first, then the moved entry's slot is pointed at its new position.
bool JsonObject::remove(std::string_view key) {
  size_t i = find(key);
  if (i == npos) return false;
  size_t last = entries_.size() - 1;
  if (!slots_.empty()) {
    index_erase(key);
    if (i != last) {
      // The last entry is still at position last here, so slot_of finds its slot by key before the
      // move below.
      size_t s = slot_of(entries_[last].first);
      slots_[s] = static_cast<uint32_t>(i + 1);
    }
  }
  if (i != last) entries_[i] = std::move(entries_[last]);
  entries_.pop_back();
  return true;
}

// Ignores order: both sides have the same size and every key here has an equal value there, which,
// with distinct keys, makes the key sets equal.
bool JsonObject::operator==(const JsonObject& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (const auto& [key, value] : entries_) {
    const JsonValue* theirs = other.get(key);
    if (theirs == nullptr || !(*theirs == value)) return false;
  }
  return true;
}

// ---- writer ----

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15],
                 kHex[cp & 15]};
  out.append(buf, 6);
}

// Bytes that may start something the string rule escapes, as a table: the
// writer looks at every byte of every string.
struct AttentionTable {
  bool byte[256] = {};
  constexpr AttentionTable() {
    for (int c = 0; c < 0x20; ++c) byte[c] = true;
    // Besides the controls, this marks the quote, the backslash, DEL and the lead bytes escape_at
    // checks for U+0080..U+009F, U+2028/U+2029 and U+FFFE/U+FFFF.
    for (int c : {0x22, 0x5C, 0x7F, 0xC2, 0xE2, 0xEF}) byte[c] = true;
  }
};
constexpr AttentionTable kAttention;

bool needs_attention(unsigned char c) { return kAttention.byte[c]; }

// What the string rule writes in place of the text at s[i]: a short escape,
// or a \uXXXX escape of `code`; `skip` input bytes are replaced.
struct Escape {
  const char* short_form = nullptr;
  unsigned code = 0;
  size_t skip = 1;
  size_t length() const { return short_form != nullptr ? 2 : 6; }
};

// False when s[i] is written unchanged.
bool escape_at(const unsigned char* s, size_t n, size_t i, Escape& e) {
  unsigned char c = s[i];
  if (!needs_attention(c)) return false;
  e = Escape{};
  switch (c) {
    case '"':
      e.short_form = "\\\"";
      return true;
    case '\\':
      e.short_form = "\\\\";
      return true;
    case '\b':
      e.short_form = "\\b";
      return true;
    case '\t':
      e.short_form = "\\t";
      return true;
    case '\n':
      e.short_form = "\\n";
      return true;
    case '\f':
      e.short_form = "\\f";
      return true;
    case '\r':
      e.short_form = "\\r";
      return true;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    e.code = c;
  } else if (c == 0xC2 && i + 1 < n && s[i + 1] >= 0x80 && s[i + 1] <= 0x9F) {
    // U+0080..U+009F: YAML readers refuse or rewrite these raw.
    e.code = s[i + 1], e.skip = 2;
  } else if (c == 0xE2 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
    // E.g. E2 80 A8 gives 0x2000 | (0xA8 & 0x3F) = 0x2028.
    e.code = 0x2000 | (s[i + 2] & 0x3F), e.skip = 3;  // U+2028, U+2029
  } else if (c == 0xEF && i + 2 < n && s[i + 1] == 0xBF && (s[i + 2] == 0xBE || s[i + 2] == 0xBF)) {
    // E.g. EF BF BE gives 0xFFC0 | 0x3E = 0xFFFE.
    e.code = 0xFFC0 | (s[i + 2] & 0x3F), e.skip = 3;  // U+FFFE, U+FFFF
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Unchanged bytes are copied in runs between escapes rather than one at a time.
void append_quoted_json(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t run = 0;  // start of the pending unchanged run
  Escape e;
  for (size_t i = 0; i < n; ++i) {
    if (!escape_at(s, n, i, e)) continue;
    out.append(text.data() + run, i - run);
    if (e.short_form != nullptr)
      out.append(e.short_form);
    else
      append_u_escape(out, e.code);
    // Together with the loop's ++i, this lands past every byte the escape replaced; the next
    // unchanged run starts there.
    i += e.skip - 1;
    run = i + 1;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

// Makes the same escape_at decisions as append_quoted_json, so it matches that output's length.
// E.g. "a" followed by a newline is 2 bytes: 4 with the quotes, plus 2 - 1 for \n, gives 5.
size_t quoted_json_length(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t length = n + 2;
  Escape e;
  for (size_t i = 0; i < n; ++i) {
    if (!escape_at(s, n, i, e)) continue;
    length += e.length() - e.skip;
    i += e.skip - 1;
  }
  return length;
}

std::string quote_json_string(std::string_view text) {
  std::string out;
  // Only a lower bound, since escapes lengthen the text.
  out.reserve(text.size() + 2);
  append_quoted_json(out, text);
  return out;
}

void append_json_float(std::string& out, double d) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same double. 3.0
  // prints "3" and gets ".0" below; 1e+20 already has an e. nan and inf contain 'n' and get no
  // suffix.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  if (res.ec != std::errc()) {
    out.append("0.0");
    return;
  }
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  out.append(text);
  // Keep integral floats recognisable as floats when read back.
  if (text.find_first_of(".eEn") == std::string_view::npos) out.append(".0");
}

namespace {

void append_json_object(std::string& out, const JsonObject& object,
                        const JsonWriteOptions& options) {
  out.push_back('{');
  bool first = true;
  auto append_entry = [&](const JsonObject::Entry& entry) {
    if (!first) out.push_back(',');
    first = false;
    append_quoted_json(out, entry.first);
    out.push_back(':');
    append_json_text(out, entry.second, options);
  };
  // Sorting happens only with more than one entry, through pointers so no entry is copied;
  // otherwise the vector's order is written, which removals may have changed.
  if (options.key_order == JsonKeyOrder::sorted_bytes && object.size() > 1) {
    std::vector<const JsonObject::Entry*> sorted;
    sorted.reserve(object.size());
    for (const auto& entry : object) sorted.push_back(&entry);
    // std::string compares its chars as unsigned bytes.
    std::sort(
        sorted.begin(), sorted.end(),
        [](const JsonObject::Entry* a, const JsonObject::Entry* b) { return a->first < b->first; });
    for (const auto* entry : sorted) append_entry(*entry);
  } else {
    for (const auto& entry : object) append_entry(entry);
  }
  out.push_back('}');
}

}  // namespace

void append_json_text(std::string& out, const JsonValue& value, const JsonWriteOptions& options) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: out.append("null"); break;
    case JsonValue::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); break;
    case JsonValue::Kind::Number: {
      // 32 bytes hold any 64-bit integer (at most 20 digits plus a sign), which is why res.ptr is
      // used without checking res.ec.
      char buf[32];
      std::to_chars_result res{};
      switch (value.number_kind()) {
        case JsonValue::NumberKind::Unsigned:
          res = std::to_chars(buf, buf + sizeof buf, value.as_unsigned());
          out.append(buf, res.ptr);
          break;
        case JsonValue::NumberKind::Signed:
          res = std::to_chars(buf, buf + sizeof buf, value.as_signed());
          out.append(buf, res.ptr);
          break;
        case JsonValue::NumberKind::Float: append_json_float(out, value.as_float()); break;
      }
      break;
    }
    case JsonValue::Kind::String: append_quoted_json(out, value.as_string()); break;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_text(out, element, options);
      }
      out.push_back(']');
      break;
    }
    case JsonValue::Kind::Object:
      append_json_object(out, value.as_object(), options);
      break;
  }
}

std::string to_json_text(const JsonValue& value, const JsonWriteOptions& options) {
  std::string out;
  append_json_text(out, value, options);
  return out;
}

double nearest_double(std::string_view text) {
  double d = 0.0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars gives the correctly rounded double; only an out-of-range result needs the scan
  // below, and any other failure gives NaN.
  if (r.ec == std::errc()) return d;
  if (r.ec != std::errc::result_out_of_range) return std::numeric_limits<double>::quiet_NaN();
  // Out of range: decide between overflow and underflow from the decimal
  // exponent of the first significant digit.
  bool negative = !text.empty() && text[0] == '-';
  long long point = -1, first = -1, pos = 0;
  size_t i = negative ? 1 : 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      point = pos;
      continue;
    }
    if (first < 0 && text[i] != '0') first = pos;
    ++pos;
  }
  if (point < 0) point = pos;
  long long exponent = 0;
  // i stops at e or E; with neither, i equals the size and the exponent stays 0.
  if (i + 1 < text.size()) {
    bool exp_negative = text[i + 1] == '-';
    size_t digits = i + 1 + (text[i + 1] == '+' || exp_negative);
    auto er = std::from_chars(text.data() + digits, text.data() + text.size(), exponent);
    // Far past any double either way; the clamp keeps the sum below from overflowing.
    if (er.ec == std::errc::result_out_of_range || exponent > INT32_MAX) exponent = INT32_MAX;
    if (exp_negative) exponent = -exponent;
  }
  // The magnitude is the number of digits before the point, counted from the first nonzero one,
  // plus the exponent. E.g. "1e400" gives 1 - 0 + 400 = 401, so infinity; "0.001e-400" gives 1 - 3
  // - 400 = -402, so zero.
  long long magnitude = (first < 0 ? 0 : point - first) + exponent;
  if (magnitude > 0) return negative ? -HUGE_VAL : HUGE_VAL;
  return negative ? -0.0 : 0.0;
}

// ---- reader ----

namespace {

// A recursive descent parser over a text view; p_ is the read position and begin_ is kept for byte
// offsets in messages.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  Result<JsonValue, std::string> read_document() {
    skip_ws();
    JsonValue v;
    if (!read_value(v, 0)) return fail(error_);
    skip_ws();
    // Any trailing text other than whitespace fails the whole document.
    if (p_ != end_) return fail(message("unexpected text after the JSON value"));
    return v;
  }

 private:
  // Bounds the recursion: depth counts nested arrays and objects, and scalars add nothing.
  static constexpr int kMaxDepth = 512;

  std::string message(const char* what) {
    return std::string(what) + " at byte " + std::to_string(p_ - begin_);
  }
  bool error(const char* what) {
    // Only the first error is kept, so the message names the step that failed first, not the
    // callers that give up after it.
    if (error_.empty()) error_ = message(what);
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // The whole word must match from p_; e.g. "tru" at the end of the text fails as an invalid
  // value.
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
      return error("invalid JSON value");
    p_ += n;
    return true;
  }

  bool read_value(JsonValue& out, int depth) {
    if (p_ == end_) return error("unexpected end of JSON text");
    switch (*p_) {
      // Depth rises only on entering a container, whose members are read at that depth.
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = JsonValue::string(std::move(s));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = JsonValue::boolean(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = JsonValue::boolean(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = JsonValue();
        return true;
      // Everything else, stray characters included, goes to read_number, which reports an invalid
      // value.
      default: return read_number(out);
    }
  }

  bool read_object(JsonValue& out, int depth) {
    // Checked before the bracket is consumed, so the error's offset points at the bracket.
    if (depth > kMaxDepth) return error("JSON nesting too deep");
    ++p_;
    JsonObject object;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = JsonValue(std::move(object));
      return true;
    }
    for (;;) {
      skip_ws();
      // A trailing comma before '}' fails here as a missing key.
      if (p_ == end_ || *p_ != '"') return error("expected a string key");
      std::string key;
      if (!read_string(key)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return error("expected ':'");
      ++p_;
      skip_ws();
      JsonValue value;
      if (!read_value(value, depth)) return false;
      // A repeated key keeps its first position and takes the last value, through
      // JsonObject::insert.
      object.insert(std::move(key), std::move(value));
      skip_ws();
      if (p_ == end_) return error("unexpected end of JSON text");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        out = JsonValue(std::move(object));
        return true;
      }
      return error("expected ',' or '}'");
    }
  }

  bool read_array(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return error("JSON nesting too deep");
    ++p_;
    JsonArray array;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = JsonValue(std::move(array));
      return true;
    }
    for (;;) {
      skip_ws();
      JsonValue value;
      if (!read_value(value, depth)) return false;
      array.push_back(std::move(value));
      skip_ws();
      if (p_ == end_) return error("unexpected end of JSON text");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        out = JsonValue(std::move(array));
        return true;
      }
      return error("expected ',' or ']'");
    }
  }

  bool hex4(unsigned& cp) {
    // Needs four hex digits; p_ advances only on success.
    if (end_ - p_ < 4) return error("invalid \\u escape");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int digit = hex_digit_value(p_[k]);
      if (digit < 0) return error("invalid \\u escape");
      cp = (cp << 4) | static_cast<unsigned>(digit);
    }
    p_ += 4;
    return true;
  }

  bool read_string(std::string& out) {
    ++p_;  // opening quote
    // run marks the start of the unescaped stretch, which is appended whole at the closing quote
    // or before an escape.
    const char* run = p_;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return error("control character in JSON string");
      if (c >= 0x80) {
        // Validate one UTF-8 sequence in place.
        size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || static_cast<size_t>(end_ - p_) < len ||
            !is_valid_utf8(std::string_view(p_, len)))
          return error("invalid UTF-8 in JSON string");
        p_ += len;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      ++p_;
      if (p_ == end_) return error("unterminated JSON string");
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone surrogate in JSON string");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return error("lone surrogate in JSON string");
            p_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error("lone surrogate in JSON string");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return error("invalid escape in JSON string");
      }
      // The unescaped run restarts after the escape.
      run = p_;
    }
    return error("unterminated JSON string");
  }

  // Follows the JSON grammar: no leading +, a digit required after '.' and after the exponent
  // mark, and no leading zeros, so "01" reads as 0 followed by unexpected text.
  bool read_number(JsonValue& out) {
    const char* start = p_;
    bool negative = false;
    if (p_ < end_ && *p_ == '-') negative = true, ++p_;
    if (p_ == end_) return error("invalid JSON value");
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return error("invalid JSON value");
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return error("invalid JSON number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return error("invalid JSON number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Integers stay exact in 64 bits: negatives must fit int64_t and others uint64_t. E.g.
    // 18446744073709551615 stays unsigned, while 18446744073709551616 makes from_chars fail and
    // falls through to a double.
    if (integral) {
      if (negative) {
        int64_t i;
        auto r = std::from_chars(start, p_, i);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = JsonValue::integer(i);  // -0 becomes the unsigned 0
          return true;
        }
      } else {
        uint64_t u;
        auto r = std::from_chars(start, p_, u);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = JsonValue::unsigned_integer(u);
          return true;
        }
      }
    }
    double d = nearest_double(std::string_view(start, static_cast<size_t>(p_ - start)));
    // Overflow to infinity is refused; underflow reads as 0.0 or -0.0.
    if (!std::isfinite(d)) return error("JSON number out of range");
    out = JsonValue::floating(d);
    return true;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  std::string error_;
};

}  // namespace

// Each call uses a fresh reader, which holds no state beyond the text.
Result<JsonValue, std::string> parse_json(std::string_view text) {
  return JsonReader(text).read_document();
}

}  // namespace qorvane
