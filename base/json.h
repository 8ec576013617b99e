// The helper's one tree value: null, bool, number, string, array or object.
//
// Objects keep insertion order and a hashed index. Arrays and objects are
// shared copy-on-write, so copying a value is cheap while it still behaves as
// a deep copy: a change through one copy never shows in another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qorvane {

class JsonValue;
class JsonObject;
using JsonArray = std::vector<JsonValue>;

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  enum class NumberKind : uint8_t { Unsigned, Signed, Float };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  explicit JsonValue(JsonArray array);
  explicit JsonValue(JsonObject object);

  static JsonValue boolean(bool b);
  // Integers: zero and above are stored unsigned, negatives signed.
  static JsonValue integer(int64_t i);
  static JsonValue unsigned_integer(uint64_t u);
  // A finite float; the caller guarantees finiteness.
  static JsonValue floating(double d);
  static JsonValue string(std::string s);
  static JsonValue array();
  static JsonValue object();

  Kind kind() const;
  bool is_null() const { return data_.index() == 0; }
  bool is_bool() const { return data_.index() == 1; }
  bool is_number() const { return data_.index() >= 2 && data_.index() <= 4; }
  bool is_integer() const { return data_.index() == 2 || data_.index() == 3; }
  bool is_float() const { return data_.index() == 4; }
  bool is_string() const { return data_.index() == 5; }
  bool is_array() const { return data_.index() == 6; }
  bool is_object() const { return data_.index() == 7; }
  NumberKind number_kind() const;

  bool as_bool() const { return std::get<1>(data_); }
  uint64_t as_unsigned() const { return std::get<2>(data_); }
  int64_t as_signed() const { return std::get<3>(data_); }
  double as_float() const { return std::get<4>(data_); }
  // Any number as a double.
  double to_double() const;
  // An integer number that fits a signed 64-bit value.
  std::optional<int64_t> to_int64() const;
  const std::string& as_string() const { return std::get<5>(data_); }
  std::string& mutable_string() { return std::get<5>(data_); }

  const JsonArray& as_array() const { return *std::get<6>(data_); }
  JsonArray& mutable_array();
  const JsonObject& as_object() const { return *std::get<7>(data_); }
  JsonObject& mutable_object();

  // Object shortcuts; get() is null when this is not an object or the key is missing.
  const JsonValue* get(std::string_view key) const;
  // The string under key, or null when missing or not a string.
  const std::string* get_string(std::string_view key) const;
  // Inserts into an object (replacing keeps the key's position).
  void set(std::string key, JsonValue value);
  // Appends to an array.
  void push_back(JsonValue value);
  // Entries of an object or elements of an array; 0 otherwise.
  size_t size() const;

  bool operator==(const JsonValue& other) const;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string,
               std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>>
      data_;
};

class JsonObject {
 public:
  using Entry = std::pair<std::string, JsonValue>;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view key) const { return find(key) != npos; }
  const JsonValue* get(std::string_view key) const;
  JsonValue* get(std::string_view key);
  // A new key goes to the end; an existing key keeps its position.
  void insert(std::string key, JsonValue value);
  // The last key moves into the removed key's position.
  bool remove(std::string_view key);
  void reserve(size_t n) { entries_.reserve(n); }
  // An object of entries whose keys the caller knows to be distinct, in
  // their order; the index is built once (readers use it for speed).
  static JsonObject from_distinct(std::vector<Entry> entries);

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Same keys with equal values, in any order.
  bool operator==(const JsonObject& other) const;

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static constexpr size_t kIndexFrom = 8;  // small objects scan linearly

  size_t find(std::string_view key) const;
  void index_add(size_t entry);
  void index_erase(std::string_view key);
  void index_rebuild();
  size_t slot_of(std::string_view key) const;

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // open addressing: 0 empty, else entry + 1
};

JsonValue json_string(std::string text);

// The value is there and is the boolean true; any other type counts as absent.
bool is_true(const JsonValue* value);

// A string hash under a per-process random key, for hashed tables whose keys
// come from outside: crafted keys cannot crowd one slot.
size_t keyed_string_hash(std::string_view text);
struct KeyedStringHash {
  size_t operator()(std::string_view text) const { return keyed_string_hash(text); }
};

// The order an object's keys are written in.
enum class JsonKeyOrder : uint8_t {
  insertion,  // as the object holds them
  // Ascending by their UTF-8 bytes, at every depth: the same value always
  // gives the same text, whatever order its keys were inserted in.
  sorted_bytes,
};

struct JsonWriteOptions {
  JsonKeyOrder key_order = JsonKeyOrder::insertion;  // objects' keys, at every depth
};

// Compact RFC 8259 text; keys in insertion order unless the options sort them.
std::string to_json_text(const JsonValue& value, const JsonWriteOptions& options = {});
void append_json_text(std::string& out, const JsonValue& value,
                      const JsonWriteOptions& options = {});
// The JSON string literal of a text, quotes included.
std::string quote_json_string(std::string_view text);
void append_quoted_json(std::string& out, std::string_view text);
// Bytes of quote_json_string(text), without writing it.
size_t quoted_json_length(std::string_view text);
// Shortest text that reads back as the same double, always with a fraction or exponent.
void append_json_float(std::string& out, double d);

// The nearest double to a decimal text (optional "-", digits, optional
// fraction and exponent): +-infinity past the range, +-0 below it, NaN when
// the text is not a number.
double nearest_double(std::string_view text);

// Strict RFC 8259 reader: keys in document order, a repeated key keeps its
// first position and its last value. Integers without fraction or exponent
// that fit 64 bits stay integers; every other number is a float.
Result<JsonValue, std::string> parse_json(std::string_view text);

}  // namespace qorvane
