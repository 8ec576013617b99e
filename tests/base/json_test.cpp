/*
 * Exercises the JSON value type, its insertion-ordered object, the text writer, the strict reader,
 * nearest_double and is_true through gtest cases. Objects keep insertion order: replacing a key
 * keeps its slot, and removing one moves the last entry into the hole. Large objects are checked
 * against an expected order that mirrors that rule step by step. Written text is compact, with
 * byte-sorted keys at every depth as an option. The reader refuses anything outside strict JSON,
 * keeps integer and floating kinds apart, and caps nesting at 512. The helpers at the top build
 * objects, list keys and parse text for the tests below.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>


namespace qorvane {
namespace {

// Keys come out in the object's iteration order, so tests can compare them with an expected order;
// v must hold an object for as_object.
std::vector<std::string> keys_of(const JsonValue& v) {
  std::vector<std::string> keys;
  for (const auto& entry : v.as_object()) keys.push_back(entry.first);
  return keys;
}

// Entries are applied with set in list order, so a repeated key would keep its first position and
// take its last value.
JsonValue object_of(std::initializer_list<std::pair<const char*, JsonValue>> entries) {
  JsonValue v = JsonValue::object();
  for (const auto& [k, value] : entries) v.set(k, value);
  return v;
}

// A parse failure is recorded as a non-fatal failure naming the text and error, and a default
// value is returned so the rest of the test still runs; error() is only read when the result
// failed.
JsonValue parsed(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : JsonValue();
}

// ---- object rules ----

TEST(JsonObject, ReplacingAKeyKeepsItsPosition) {
  JsonValue v = JsonValue::object();
  // Setting "b" first, then "a", then "b" again must leave "b" at the front with the new value and
  // only two entries.
  v.set("b", json_string("old"));
  v.set("a", JsonValue::integer(1));
  v.set("b", json_string("new"));
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*v.get_string("b"), "new");
  EXPECT_EQ(v.size(), 2u);
}

TEST(JsonObject, RemovalMovesTheLastKeyIntoTheHole) {
  struct Case {
    const char* removed;
    std::vector<std::string> order;
  };
  // From a,b,c: removing "a" moves the last key "c" into slot 0, giving c,b; removing "c" (already
  // last) leaves a,b; removing "b" moves "c" into slot 1, giving a,c.
  for (const Case& c : {Case{"a", {"c", "b"}}, Case{"c", {"a", "b"}}, Case{"b", {"a", "c"}}}) {
    JsonObject o;
    o.insert("a", JsonValue::integer(1));
    o.insert("b", JsonValue::integer(2));
    o.insert("c", JsonValue::integer(3));
    EXPECT_TRUE(o.remove(c.removed));
    std::vector<std::string> keys;
    for (const auto& e : o) keys.push_back(e.first);
    EXPECT_EQ(keys, c.order) << "removing " << c.removed;
    EXPECT_FALSE(o.contains(c.removed));
  }
  JsonObject single;
  single.insert("only", JsonValue());
  EXPECT_TRUE(single.remove("only"));
  EXPECT_TRUE(single.empty());
  // Removing a key that is no longer there reports false instead of failing.
  EXPECT_FALSE(single.remove("only"));
}

// Large objects use the hashed index; it must stay right through inserts,
// replacements and removals.
TEST(JsonObject, HashedIndexStaysConsistent) {
  JsonObject o;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    o.insert("key" + std::to_string(i), JsonValue::integer(i));
    expected.push_back("key" + std::to_string(i));
  }
  // Every third key is replaced with its negative; replacement keeps positions, so expected needs
  // no change here.
  for (int i = 0; i < 300; i += 3) o.insert("key" + std::to_string(i), JsonValue::integer(-i));
  for (int i = 1; i < 300; i += 7) {
    std::string key = "key" + std::to_string(i);
    ASSERT_TRUE(o.remove(key));
    // This mirrors the object's swap-with-last removal on expected, so the final comparison checks
    // the index and the ordering rule together.
    auto pos = std::find(expected.begin(), expected.end(), key) - expected.begin();
    expected[pos] = expected.back();
    expected.pop_back();
  }
  std::vector<std::string> keys;
  for (const auto& e : o) keys.push_back(e.first);
  EXPECT_EQ(keys, expected);
  for (int i = 0; i < 300; ++i) {
    const JsonValue* v = o.get("key" + std::to_string(i));
    // Keys with i % 7 == 1 (1, 8, 15, ...) were the removed ones.
    if (i % 7 == 1) {
      EXPECT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      // Multiples of 3 hold -i after replacement; key0 becomes -0, which equals 0.
      EXPECT_EQ(*v, JsonValue::integer(i % 3 == 0 ? -i : i)) << i;
    }
  }
  // "key" is a prefix of every stored key but is not a key itself.
  EXPECT_EQ(o.get("key"), nullptr);
}

// Keys from outside (a subscription's mapping) may be chosen so that the
// standard string hash crowds them into a few slots; the index must still
// take about constant time per key, not time that grows with the object.
TEST(JsonObject, CraftedKeysDoNotSlowTheIndex) {
  const size_t count = 40000;
  std::vector<std::string> keys;
  char buf[24];
  // Each candidate key is 'k' followed by the hex digits of i, lowest digit first; the n == 1 test
  // writes a single '0' for i = 0. For example, i = 0x1a gives "ka1". No two values of i give the
  // same key.
  for (uint64_t i = 0; keys.size() < count; ++i) {
    int n = 0;
    buf[n++] = 'k';
    for (uint64_t v = i; v != 0 || n == 1; v >>= 4) buf[n++] = "0123456789abcdef"[v & 15];
    std::string_view key(buf, static_cast<size_t>(n));
    // Only keys whose standard hash has its low 20 bits below 1024 are kept, roughly one candidate
    // in a thousand. A table that buckets by those bits would pile all of them into a few slots.
    if ((std::hash<std::string_view>{}(key) & 0xFFFFF) < 1024) keys.emplace_back(key);
  }
  // The timing covers both the inserts and the lookups.
  auto start = std::chrono::steady_clock::now();
  JsonObject o;
  for (const auto& key : keys) o.insert(key, JsonValue());
  for (const auto& key : keys) ASSERT_TRUE(o.contains(key));
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(o.size(), count);
  // Crowded, this takes many seconds; spread, a few milliseconds.
  EXPECT_LT(seconds, 1.0);
}

TEST(JsonValue, EqualityFollowsKindsAndRepresentations) {
  // An integer never equals a floating value, even when both hold the same number.
  EXPECT_NE(JsonValue::integer(1), JsonValue::floating(1.0));
  EXPECT_NE(JsonValue::integer(-1), JsonValue::floating(-1.0));
  EXPECT_EQ(JsonValue::integer(1),
            JsonValue::unsigned_integer(1));  // one representation per integer
  // A non-negative integer is stored with the Unsigned kind, which is why integer(1) equals
  // unsigned_integer(1); negatives stay Signed.
  EXPECT_TRUE(JsonValue::integer(5).number_kind() == JsonValue::NumberKind::Unsigned);
  EXPECT_TRUE(JsonValue::integer(-5).number_kind() == JsonValue::NumberKind::Signed);
  EXPECT_EQ(JsonValue::floating(0.0), JsonValue::floating(-0.0));  // floats compare numerically
  EXPECT_NE(JsonValue(), JsonValue::boolean(false));
  EXPECT_NE(json_string("1"), JsonValue::integer(1));
  EXPECT_NE(JsonValue::array(), JsonValue::object());
  // Object equality ignores key order but not the key set: one extra key holding null makes two
  // objects unequal. Array equality depends on element order.
  EXPECT_EQ(object_of({{"a", JsonValue::integer(1)}, {"b", JsonValue::integer(2)}}),
            object_of({{"b", JsonValue::integer(2)}, {"a", JsonValue::integer(1)}}));
  EXPECT_NE(object_of({{"a", JsonValue::integer(1)}}),
            object_of({{"a", JsonValue::integer(1)}, {"b", JsonValue()}}));
  EXPECT_NE(parsed("[1,2]"), parsed("[2,1]"));
  EXPECT_EQ(parsed(R"({"x":[{"a":1,"b":[true,null]}]})"),
            parsed(R"({"x":[{"b":[true,null],"a":1}]})"));
}

TEST(JsonValue, CopiesBehaveAsDeepCopies) {
  JsonValue original = parsed(R"({"list":[1,{"k":"v"}],"obj":{"n":1}})");
  // The copy is changed at three nested levels; the original's unchanged text shows it shares no
  // nested storage with the copy.
  JsonValue copy = original;
  copy.mutable_object().get("list")->mutable_array()[1].set("k", json_string("changed"));
  copy.mutable_object().get("obj")->set("n", JsonValue::integer(2));
  copy.mutable_object().get("list")->push_back(JsonValue());
  EXPECT_EQ(to_json_text(original), R"({"list":[1,{"k":"v"}],"obj":{"n":1}})");
  EXPECT_EQ(to_json_text(copy), R"({"list":[1,{"k":"changed"},null],"obj":{"n":2}})");
}

// ---- JSON text ----

TEST(JsonText, CompactForms) {
  JsonValue node = JsonValue::object();
  node.set("name", json_string("x"));
  node.set("port", JsonValue::integer(443));
  EXPECT_EQ(to_json_text(node), R"({"name":"x","port":443})");
  // 23 bytes is exactly {"name":"x","port":443}, so no whitespace is written anywhere.
  EXPECT_EQ(to_json_text(node).size(), 23u);
  EXPECT_EQ(to_json_text(JsonValue::object()), "{}");
  EXPECT_EQ(to_json_text(JsonValue::array()), "[]");
  EXPECT_EQ(to_json_text(JsonValue()), "null");
  EXPECT_EQ(to_json_text(JsonValue::boolean(true)), "true");
  EXPECT_EQ(to_json_text(JsonValue::boolean(false)), "false");
  // The 64-bit extremes are written in full, with no floating rounding.
  EXPECT_EQ(to_json_text(JsonValue::unsigned_integer(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(to_json_text(JsonValue::integer(INT64_MIN)), "-9223372036854775808");
  // Floating values always carry a fraction, ".0" at least, so the text reads back as floating
  // rather than as an integer.
  EXPECT_EQ(to_json_text(JsonValue::floating(0.0)), "0.0");
  EXPECT_EQ(to_json_text(JsonValue::floating(1.0)), "1.0");
  EXPECT_EQ(to_json_text(JsonValue::floating(-2.5)), "-2.5");
  EXPECT_EQ(to_json_text(JsonValue::floating(0.1)), "0.1");
  JsonValue nested = parsed(R"({"a":[[],{},[1,[2]]],"b":{"c":{}}})");
  EXPECT_EQ(to_json_text(nested), R"({"a":[[],{},[1,[2]]],"b":{"c":{}}})");
  EXPECT_EQ(quote_json_string("HK 01"), "\"HK 01\"");
  EXPECT_EQ(quote_json_string(""), "\"\"");
}

TEST(JsonText, StringRule) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"line\nfeed\ttab", R"("line\nfeed\ttab")"},
      {"\"quoted\" back\\slash", R"("\"quoted\" back\\slash")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1f", R"("\u001f")"},
      {"caf\xC3\xA9 a/b", "\"caf\xC3\xA9 a/b\""},
      // Characters YAML readers refuse or rewrite raw are escaped too.
      {"\x7f", R"("\u007f")"},
      {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u0080\u0085\u009f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", R"("\ufffe\uffff")"},
      // Their neighbours stay raw.
      {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xEF\xBF\xBD\xEF\xBB\xBF",
       "\"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xEF\xBF\xBD\xEF\xBB\xBF\""},
      {"\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK", "\"\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK\""},
      {"\xE9\xA6\x99\xE6\xB8\xAF", "\"\xE9\xA6\x99\xE6\xB8\xAF\""},
  };
  // Each case is checked three ways: bare, as an array element and as an object key, so keys go
  // through the same quoting as values.
  for (const Case& c : cases) {
    EXPECT_EQ(quote_json_string(c.text), c.quoted);
    JsonValue v = JsonValue::array();
    v.push_back(json_string(c.text));
    EXPECT_EQ(to_json_text(v), "[" + c.quoted + "]");
    JsonValue keyed = JsonValue::object();
    keyed.set(c.text, JsonValue());
    EXPECT_EQ(to_json_text(keyed), "{" + c.quoted + ":null}");
  }
}

TEST(JsonText, SortedKeysAtEveryDepth) {
  // Keys are compared as raw bytes, so "Z" (0x5A) sorts before "a" (0x61), "a" before "ab", and a
  // key starting with a byte of 0x80 or above after every ASCII key.
  const JsonWriteOptions sorted{.key_order = JsonKeyOrder::sorted_bytes};
  // Upper case before lower case, a prefix before its extensions, multi-byte
  // UTF-8 after every ASCII key; arrays keep their order, objects in them sort.
  JsonValue node =
      parsed(R"({"udp":true,"ws-opts":{"path":"/","headers":{"Host":"h","A":1}},"Z":0,)"
             R"("\u00e9":1,"ab":2,"a":3,"list":[{"y":1,"x":2},3]})");
  EXPECT_EQ(to_json_text(node, sorted),
            R"({"Z":0,"a":3,"ab":2,"list":[{"x":2,"y":1},3],"udp":true,)"
            R"("ws-opts":{"headers":{"A":1,"Host":"h"},"path":"/"},)"
            "\"\xC3\xA9\":1}");
  // The value itself keeps its insertion order.
  EXPECT_EQ(keys_of(node).front(), "udp");
  // Without options, keys are written in insertion order.
  EXPECT_EQ(to_json_text(parsed(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

// ---- strict reader ----

TEST(JsonReader, NumbersKeepTheirKinds) {
  struct Case {
    const char* text;
    JsonValue expected;
  };
  // "-0" reads as unsigned 0. Integers above UINT64_MAX or below INT64_MIN fall back to floating.
  // Any fraction or exponent makes the value floating, and an underflow such as 1e-400 becomes
  // 0.0.
  const Case cases[] = {
      {"0", JsonValue::unsigned_integer(0)},
      {"-0", JsonValue::unsigned_integer(0)},
      {"443", JsonValue::unsigned_integer(443)},
      {"18446744073709551615", JsonValue::unsigned_integer(UINT64_MAX)},
      {"18446744073709551616", JsonValue::floating(18446744073709551616.0)},
      {"-1", JsonValue::integer(-1)},
      {"-9223372036854775808", JsonValue::integer(INT64_MIN)},
      {"-9223372036854775809", JsonValue::floating(-9223372036854775808.0)},
      {"1.0", JsonValue::floating(1.0)},
      {"1e2", JsonValue::floating(100.0)},
      {"1E+2", JsonValue::floating(100.0)},
      {"-1.5e-3", JsonValue::floating(-0.0015)},
      {"0.5", JsonValue::floating(0.5)},
      {"1e-400", JsonValue::floating(0.0)},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
    // The kind is checked separately because signed and unsigned integers of the same value
    // compare equal.
    EXPECT_EQ(r->number_kind(), c.expected.number_kind()) << c.text;
  }
}

TEST(JsonReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
  // The second "a" replaces the value but keeps the key in first position.
  JsonValue v = parsed(R"({"a":1,"b":2,"a":{"x":3}})");
  EXPECT_EQ(to_json_text(v), R"({"a":{"x":3},"b":2})");
}

TEST(JsonReader, KeysInDocumentOrderAndWhitespace) {
  // Space, CR, LF and tab are allowed around any token, and any scalar may stand at the top level.
  JsonValue v = parsed(" \r\n\t{ \"z\" : [ 1 , \"two\" , { } ] ,\n \"a\":null,\"m\":true }\n ");
  EXPECT_EQ(to_json_text(v), R"({"z":[1,"two",{}],"a":null,"m":true})");
  EXPECT_EQ(to_json_text(parsed("\"top\"")), "\"top\"");
  EXPECT_EQ(to_json_text(parsed("false")), "false");
  EXPECT_EQ(to_json_text(parsed("[]")), "[]");
}

TEST(JsonReader, StringEscapes) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // A high and low surrogate escape pair combines into one four-byte UTF-8 sequence; raw
  // multi-byte text and DEL pass through unchanged.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\ud83c\uddfa\ud83c\uddf8")", "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"raw \xF0\x9F\x98\x80 \x7f\"", "raw \xF0\x9F\x98\x80 \x7f"},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->as_string(), c.expected) << c.text;
  }
}

TEST(JsonReader, RefusesInvalidText) {
  // Covered here: empty text, leading zeros, plus signs, bare or trailing dots, incomplete
  // exponents, hex, non-finite words and overflowing exponents. Also trailing commas, unquoted or
  // non-string keys, single quotes and bad escapes. Also raw tab or LF in strings, invalid UTF-8,
  // lone or reversed surrogate escapes, trailing content, stray bytes before the value, and
  // comments.
  const std::string cases[] = {
      "",
      "   ",
      "01",
      "+1",
      "1.",
      ".5",
      "1e",
      "1e+",
      "-",
      "--1",
      "0x10",
      "NaN",
      "Infinity",
      "1e999",
      "-1e999",
      "tru",
      "nul",
      "True",
      "[1,]",
      "[1 2]",
      "[",
      "]",
      R"({"a":1,})",
      R"({"a" 1})",
      "{a:1}",
      "{1:1}",
      "'x'",
      R"("\x")",
      R"("\u12")",
      R"("\u12G4")",
      "\"tab\there\"",
      "\"line\nfeed\"",
      "\"unterminated",
      "\"bad \xff"
      " byte\"",
      "\"overlong \xC0\xAF\"",
      "\"encoded surrogate \xED\xA0\x80\"",
      R"("\ud83c")",
      R"("\ud83c x")",
      R"("\ud83c\u0041")",
      R"("\udc00")",
      R"("\udc00\ud83c")",
      "1 2",
      "{} x",
      "\xEF\xBB\xBF{}",
      "/* c */ 1",
  };
  for (const std::string& text : cases) {
    auto r = parse_json(text);
    EXPECT_FALSE(r.ok()) << "accepted: " << text;
  }
}

TEST(JsonReader, NestingLimit) {
  // nested(n) is n opening brackets followed by n closing ones: depth 512 is accepted and 513
  // refused. Nested objects count toward the same limit.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json(nested(512)).ok());
  EXPECT_FALSE(parse_json(nested(513)).ok());
  std::string objects;
  for (int i = 0; i < 513; ++i) objects += "{\"a\":";
  objects += "1" + std::string(513, '}');
  EXPECT_FALSE(parse_json(objects).ok());
}

TEST(NearestDouble, OutOfRangeTexts) {
  // Overflow gives a signed HUGE_VAL, underflow a zero that keeps its sign, and non-numeric text
  // gives NaN.
  EXPECT_EQ(nearest_double("1e400"), HUGE_VAL);
  EXPECT_EQ(nearest_double("-1e400"), -HUGE_VAL);
  EXPECT_EQ(nearest_double("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(nearest_double("-1e-400")));
  // 0.00001e-320 is 1e-325, below the smallest subnormal double, so it rounds to zero.
  EXPECT_EQ(nearest_double("0.00001e-320"), 0.0);
  // 100000e304 is 1e309 and overflows; 100000e303 is exactly 1e308.
  EXPECT_EQ(nearest_double("100000e304"), HUGE_VAL);
  EXPECT_EQ(nearest_double("100000e303"), 1e308);
  // Exponents at the edge of 64-bit integers must not overflow the arithmetic.
  EXPECT_EQ(nearest_double("1234567e9223372036854775807"), HUGE_VAL);
  EXPECT_EQ(nearest_double("0.0000001e-9223372036854775807"), 0.0);
  // An exponent too large for any 64-bit integer still resolves to infinity or zero.
  EXPECT_EQ(nearest_double("1e99999999999999999999999"), HUGE_VAL);
  EXPECT_EQ(nearest_double("1e-99999999999999999999999"), 0.0);
  EXPECT_EQ(nearest_double("2.5"), 2.5);
  EXPECT_TRUE(std::isnan(nearest_double("abc")));
}

// Only the boolean true counts; a true-looking value of another type is absent.
TEST(JsonIsTrue, OnlyTheBooleanTrue) {
  JsonValue object = *parse_json(
      R"({"yes": true, "no": false, "one": 1, "text": "true", "none": null, "list": [true]})");
  const std::pair<const char*, bool> cases[] = {
      {"yes", true},   {"no", false},   {"one", false},     {"text", false},
      {"none", false}, {"list", false}, {"missing", false},
  };
  // A missing key and a null pointer both count as not true.
  for (const auto& [key, expected] : cases) EXPECT_EQ(is_true(object.get(key)), expected) << key;
  EXPECT_FALSE(is_true(nullptr));
}

}  // namespace
}  // namespace qorvane
