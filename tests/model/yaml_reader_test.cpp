/*
 * Tests the YAML reader along both of its roads: parse_yaml builds a JsonValue, and
 * yaml_to_json_text writes JSON text in one pass from the same input. expect_reads requires both
 * roads to give the same JSON text, and expect_fails requires both to fail with the same message,
 * so every table case checks their agreement as well as the result. The tables cover document
 * markers, scalar resolution, keys, merge keys, tags, anchors, aliases, escaped surrogate pairs
 * and parser messages. Further tests bound alias expansion with an AliasBudget of values and
 * written bytes, cap nesting depth, and check that text from to_json_text reads back unchanged.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <limits>
#include <string>

#include "base/json.h"
#include "model/yaml.h"

namespace qorvane {
namespace {

// One input that must read. json is the exact expected text, so key order and integer versus float
// (1 against 1.0) are both checked.
struct Reads {
  std::string yaml;
  std::string json;  // to_json_text of the value: shows kinds and key order
};

// An input that must fail; the message is compared whole and carries no position.
struct Fails {
  std::string yaml;
  std::string message;
};

// Both roads: the value (as JSON text) and yaml-json's one-pass text.
void expect_reads(const Reads& c) {
  // The value's JSON text is the reference that the one-pass text must match character for
  // character.
  auto r = parse_yaml(c.yaml);
  ASSERT_TRUE(r.ok()) << "input: " << c.yaml << "\nfailure: " << r.error();
  EXPECT_EQ(to_json_text(*r), c.json) << "input: " << c.yaml;
  auto direct = yaml_to_json_text(c.yaml);
  ASSERT_TRUE(direct.ok()) << "input: " << c.yaml << "\nfailure: " << direct.error();
  EXPECT_EQ(*direct, c.json) << "input: " << c.yaml;
}

// Both roads must refuse the input with the same message.
void expect_fails(const Fails& c) {
  auto r = parse_yaml(c.yaml);
  ASSERT_FALSE(r.ok()) << "input: " << c.yaml << "\nvalue: " << to_json_text(*r);
  EXPECT_EQ(r.error(), c.message) << "input: " << c.yaml;
  auto direct = yaml_to_json_text(c.yaml);
  ASSERT_FALSE(direct.ok()) << "input: " << c.yaml << "\ntext: " << *direct;
  EXPECT_EQ(direct.error(), c.message) << "input: " << c.yaml;
}

// Returns n copies of part joined with nothing between them; an n of zero or less gives "".
std::string repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(part);
  return out;
}

// Empty, whitespace-only, comment-only and marker-only inputs all read as null. A %YAML directive
// and a "..." end marker are accepted, and a bare top-level word reads as a string.
TEST(YamlReader, DocumentsAndMarkers) {
  for (const Reads& c : std::initializer_list<Reads>{
           {"", "null"},
           {"   \n\n", "null"},
           {"# only\n  # comments\n", "null"},
           {"---", "null"},
           {"---\n", "null"},
           {"--- # c\n...\n", "null"},
           {"\xEF\xBB\xBF"
            "a: 1\n",
            R"({"a":1})"},
           {"\xEF\xBB\xBF", "null"},
           {"%YAML 1.1\n---\na: 1\n", R"({"a":1})"},
           {"a: 1\n...\n", R"({"a":1})"},
           {"plain text", R"("plain text")"},
       })
    expect_reads(c);
  // A default string_view, with no data at all, also reads as null rather than failing.
  auto none = parse_yaml(std::string_view());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
  // A second document is refused whether it holds a value, nothing at all, or broken syntax.
  for (const Fails& c : std::initializer_list<Fails>{
           {"a: 1\n---\nb: 2\n", "multiple YAML documents are not supported"},
           {"--- 1\n--- 2\n", "multiple YAML documents are not supported"},
           {"---\n---\n", "multiple YAML documents are not supported"},
           // The second document is refused before its own error is seen.
           {"a: 1\n---\n[\n", "multiple YAML documents are not supported"},
       })
    expect_fails(c);
}

// Booleans and null resolve only in all-lower, capitalised or all-upper form, so "yES", "nULL" and
// single letters stay strings. Quoted forms are always strings.
TEST(YamlReader, PlainScalarResolution) {
  // Leading zeros read as decimal, so "017" is 17. Only the lower-case 0x and 0o prefixes make
  // numbers, a sign may follow the prefix but not precede it, and hex must fit a signed 64-bit
  // value. Integers stay integers from -9223372036854775808 to 18446744073709551615; one step past
  // either end gives a float written with ".0".
  for (
      const Reads& c : std::initializer_list<Reads>{
          {"[on, On, ON, Yes, yes, YES, true, True, TRUE]",
           "[true,true,true,true,true,true,true,true,true]"},
          {"[off, Off, OFF, no, No, NO, false, False, FALSE]",
           "[false,false,false,false,false,false,false,false,false]"},
          {"[yES, oN, tRUE, y, n, Y, N, nO]", R"(["yES","oN","tRUE","y","n","Y","N","nO"])"},
          {"[~, null, Null, NULL, nULL, '', \"\", 'yes', \"on\", '~']",
           R"([null,null,null,null,"nULL","","","yes","on","~"])"},
          {"a:\nb: ~\nc: ''\n", R"({"a":null,"b":null,"c":""})"},
          {"- \n- x\n", R"([null,"x"])"},
          {"[017, 0x1F, 0o17, -5, +5, -0, 0, 00]", "[17,31,15,-5,5,0,0,0]"},
          {"[18446744073709551615, 9223372036854775807, 9223372036854775808, -9223372036854775808]",
           "[18446744073709551615,9223372036854775807,9223372036854775808,-9223372036854775808]"},
          {"[18446744073709551616, -9223372036854775809]",
           "[18446744073709551616.0,-9223372036854775808.0]"},
          {"[0x-1F, 0x+1f, 0x7FFFFFFFFFFFFFFF, 0x-8000000000000000, 0o-7, 0o777]",
           "[-31,31,9223372036854775807,-9223372036854775808,-7,511]"},
          {"[0x, 0xG1, 0x1G, 0x8000000000000000, 0X1F, 0o8, 0o, 0x1_0, -0x1F]",
           R"(["0x","0xG1","0x1G","0x8000000000000000","0X1F","0o8","0o","0x1_0","-0x1F"])"},
          {"[1e3, 1E3, 1e+3, 1e-3, .5, 1., -.5, +1.5, -1.5e2, 0e0, 1.e2, 00.5, 1e-999]",
           "[1000.0,1000.0,1000.0,0.001,0.5,1.0,-0.5,1.5,-150.0,0.0,100.0,0.5,0.0]"},
          {"[nan, NaN, Infinity, -Infinity, inf, 1_000, 0b101, 1e, e3, ., -., 1.2.3, 1e3.5, +-1, "
           "12abc, 1,2]",
           R"(["nan","NaN","Infinity","-Infinity","inf","1_000","0b101","1e","e3",".","-.","1.2.3","1e3.5","+-1","12abc",1,2])"},
          {"[-.nan, +.NaN, .NAn, .INf]", R"(["-.nan","+.NaN",".NAn",".INf"])"},
          {"v: 2001-12-14\n", R"({"v":"2001-12-14"})"},
          {"v: 12:30:45\n", R"({"v":"12:30:45"})"},
          {"[\"1\", '2.5', \"true\", 'null']", R"(["1","2.5","true","null"])"},
          {"a: |\n  line\n  two\nb: >\n  folded\n  text\n",
           R"({"a":"line\ntwo\n","b":"folded text\n"})"},
          {"a: |-\n  017\n", R"({"a":"017"})"},
      })
    expect_reads(c);
  // 400 nines overflow a double, so this plain number fails like 1e999 instead of becoming a large
  // float.
  std::string huge = std::string(400, '9');
  // Only the dotted spellings shown here and decimals too large for a double are errors. Other
  // case mixes such as ".NAn" and "-.nan" read as strings in the table above.
  for (const Fails& c : std::initializer_list<Fails>{
           {".inf", "infinite or NaN numbers are not supported"},
           {"[-.Inf]", "infinite or NaN numbers are not supported"},
           {"a: +.INF", "infinite or NaN numbers are not supported"},
           {"a: .nan", "infinite or NaN numbers are not supported"},
           {"a: .NaN", "infinite or NaN numbers are not supported"},
           {"a: 1e999", "infinite or NaN numbers are not supported"},
           {"a: -1E+999", "infinite or NaN numbers are not supported"},
           {"a: " + huge, "infinite or NaN numbers are not supported"},
           {"a: -" + huge, "infinite or NaN numbers are not supported"},
       })
    expect_fails(c);
  // Quoted, they are texts.
  expect_reads({"['.inf', \"1e999\", \"" + huge + "\"]", R"([".inf","1e999",")" + huge + "\"]"});
}

// Quoted keys keep their text. A repeated key takes the last value but keeps the position of its
// first appearance, as "b" comes before "a" holding 3. A quoted "<<" is an ordinary key.
TEST(YamlReader, MappingKeys) {
  for (const Reads& c : std::initializer_list<Reads>{
           {"'1': a\n\"true\": b\n'null': c\n'': d\n", R"({"1":"a","true":"b","null":"c","":"d"})"},
           {"b: 1\na: 2\nb: 3\n", R"({"b":3,"a":2})"},
           {"{z: 1, y: 2, z: {k: v}}", R"({"z":{"k":"v"},"y":2})"},
           {"? complex\n: value\n", R"({"complex":"value"})"},
           {"skip-cert-verify: true\n", R"({"skip-cert-verify":true})"},
           {"'<<': 1\n\"<<\": 2\n", R"({"<<":2})"},
       })
    expect_reads(c);
  // Any plain key that resolves to a number, boolean or null is refused, in block and flow style
  // alike.
  for (const char* key : {"1", "on", "yes", "true", "null", "~", "0x1F", "1.5", "-3", "1e3"}) {
    expect_fails({std::string(key) + ": a\n", "mapping keys must be strings"});
    expect_fails({std::string("{") + key + ": a}", "mapping keys must be strings"});
  }
  // A key that is empty, a collection, or an alias to a number is refused the same way.
  for (const Fails& c : std::initializer_list<Fails>{
           {"? \n: a\n", "mapping keys must be strings"},
           {"? [1]\n: a\n", "mapping keys must be strings"},
           {"? {a: 1}\n: b\n", "mapping keys must be strings"},
           {"x: &k 7\n*k : a\n", "mapping keys must be strings"},
           // The value is read before the key is judged.
           {"1: .inf\n", "infinite or NaN numbers are not supported"},
       })
    expect_fails(c);
}

// With a list of sources, the earlier source wins a clash, so "k" takes "a". With repeated "<<"
// keys, the first one's value wins, as in {<<: {a: 1}, <<: {a: 2, b: 2}}.
TEST(YamlReader, MergeKeys) {
  // An empty merge list adds nothing, and a merged value that is itself a mapping arrives whole.
  for (
      const Reads& c : std::initializer_list<Reads>{
          {"base: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n  z: 4\n",
           R"({"base":{"x":1,"y":2},"m":{"x":1,"y":3,"z":4}})"},
          {"a: &a {k: a, only-a: 1}\nb: &b {k: b, only-b: 2}\nm:\n  <<: [*a, *b]\n",
           R"({"a":{"k":"a","only-a":1},"b":{"k":"b","only-b":2},"m":{"k":"a","only-a":1,"only-b":2}})"},
          // Merged keys take the position of their "<<"; explicit keys win wherever they stand.
          {"{a: 1, <<: {b: 2, a: 9, c: 8}, c: 3}", R"({"a":1,"b":2,"c":3})"},
          {"{<<: {x: 1, y: 2}, y: 3}", R"({"x":1,"y":3})"},
          {"{<<: {a: 1}, <<: {a: 2, b: 2}}", R"({"a":1,"b":2})"},
          {"{a: 1, <<: []}", R"({"a":1})"},
          {"{<<: {n: {deep: 1}}}", R"({"n":{"deep":1}})"},
          // Only a plain untagged "<<" merges.
          {"{'<<': {a: 1}}", R"({"<<":{"a":1}})"},
          {"{\"<<\": 5}", R"({"<<":5})"},
          {"{!!str <<: {a: 1}}", R"({"<<":{"a":1}})"},
      })
    expect_reads(c);
  // A source must be a mapping or a flat list of mappings. A scalar, null, a non-mapping list
  // entry or a nested list fails.
  for (const Fails& c : std::initializer_list<Fails>{
           {"{<<: 5}", "merge sources must be mappings"},
           {"{<<: x}", "merge sources must be mappings"},
           {"{<<: ~}", "merge sources must be mappings"},
           {"{<<: [{a: 1}, 2]}", "merge sources must be mappings"},
           {"{<<: [[{a: 1}]]}", "merge sources must be mappings"},
       })
    expect_fails(c);
}

// The core scalar tags convert a scalar's text, quoted or plain, and a bare "!!str" with no value
// gives "". "!" keeps the usual resolution of a plain scalar and the string of a quoted one.
// !!float on 18446744073709551615 gives 18446744073709551616.0 because that integer has no exact
// double and rounds to the nearest one.
TEST(YamlReader, Tags) {
  for (const Reads& c : std::initializer_list<Reads>{
           {"!!str 123", R"("123")"},
           {"!!str ~", R"("~")"},
           {"!!str yes", R"("yes")"},
           {"!!int \"42\"", "42"},
           {"!!int '0x1F'", "31"},
           {"!!int -7", "-7"},
           {"!!float 1", "1.0"},
           {"!!float \"1e3\"", "1000.0"},
           {"!!float 18446744073709551615", "18446744073709551616.0"},
           {"!!bool 'on'", "true"},
           {"!!null ''", "null"},
           {"!!null ~", "null"},
           {"! 12", "12"},
           {"! '12'", R"("12")"},
           {"!!seq [1]", "[1]"},
           {"!!map {a: 1}", R"({"a":1})"},
           {"!<tag:yaml.org,2002:str> 5", R"("5")"},
           {"a: !!str\n", R"({"a":""})"},
       })
    expect_reads(c);
  // Unknown tags are named as written in shorthand, but in full for verbatim tags and %TAG
  // handles. A collection tag on the wrong kind of node names the kind found, and bad text for a
  // known scalar tag names the expected type.
  for (const Fails& c : std::initializer_list<Fails>{
           {"!!timestamp 2001-12-14", "unsupported tag !!timestamp"},
           {"!!binary aGk=", "unsupported tag !!binary"},
           {"!point 1", "unsupported tag !point"},
           {"!point [1]", "unsupported tag !point"},
           {"!!set {a: 1}", "unsupported tag !!set"},
           {"!<tag:example.com,2000:x> 1", "unsupported tag tag:example.com,2000:x"},
           {"%TAG !e! tag:example.com,2000:\n---\n!e!foo 1\n",
            "unsupported tag tag:example.com,2000:foo"},
           {"!!map 1", "tag does not match a scalar"},
           {"!!seq \"x\"", "tag does not match a scalar"},
           {"!!map \".inf\"", "tag does not match a scalar"},
           {"!!map [1]", "tag does not match a sequence"},
           {"!!str [1]", "tag does not match a sequence"},
           {"!!seq {a: 1}", "tag does not match a mapping"},
           {"!!int {a: 1}", "tag does not match a mapping"},
           {"!!int 1.5", "value is not an integer"},
           {"!!int abc", "value is not an integer"},
           {"!!int \"1e3\"", "value is not an integer"},
           {"!!float abc", "value is not a float"},
           {"!!float true", "value is not a float"},
           {"!!bool maybe", "value is not a boolean"},
           {"!!bool 1", "value is not a boolean"},
           {"!!null 0", "value is not null"},
           {"!!null 'x'", "value is not null"},
           // A plain scalar is resolved whatever its tag.
           {"!!str .inf", "infinite or NaN numbers are not supported"},
           {"!!map .inf", "infinite or NaN numbers are not supported"},
           {"!!int \".nan\"", "infinite or NaN numbers are not supported"},
           // Anchor-carrying nodes still go through the tag check.
           {"&a !!timestamp x", "unsupported tag !!timestamp"},
       })
    expect_fails(c);
}

// Each alias yields the whole anchored value, including a collection that itself holds aliases. A
// reused anchor name refers to its latest definition, and an anchor on an empty entry copies null.
TEST(YamlReader, AnchorsAndAliases) {
  for (const Reads& c : std::initializer_list<Reads>{
           {"a: &x [1, {k: v}]\nb: *x\nc: *x\n",
            R"({"a":[1,{"k":"v"}],"b":[1,{"k":"v"}],"c":[1,{"k":"v"}]})"},
           {"- &s text\n- *s\n", R"(["text","text"])"},
           {"- &a 1\n- &a 2\n- *a\n", "[1,2,2]"},
           {"- &a [1]\n- &b [*a, *a]\n- *b\n", "[[1],[[1],[1]],[[1],[1]]]"},
           {"- &n\n- *n\n", "[null,null]"},
       })
    expect_reads(c);
  // An alias to a name never defined, misspelled, or to the collection that contains it fails with
  // one message.
  for (const Fails& c : std::initializer_list<Fails>{
           {"*b", "unknown or recursive alias"},
           {"a: *b\n", "unknown or recursive alias"},
           {"a: &b 1\nc: *bb\n", "unknown or recursive alias"},
           {"&x [*x]", "unknown or recursive alias"},
           {"&x {a: [*x]}", "unknown or recursive alias"},
           // An alias names the latest definition, even an unfinished one.
           {"- &a 1\n- &a [*a]\n", "unknown or recursive alias"},
       })
    expect_fails(c);
}

// Aliases point at the same storage as their anchor, so the addresses of the arrays and objects
// are equal.
TEST(YamlReader, AliasesShareTheirAnchoredValue) {
  auto r = parse_yaml("a: &x [1, {k: v}]\nb: *x\nc: &y {n: [1]}\nd: *y\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(&r->get("a")->as_array(), &r->get("b")->as_array());
  EXPECT_EQ(&r->get("c")->as_object(), &r->get("d")->as_object());
  // Changing one place leaves the other alone.
  JsonValue v = *r;
  // "b" is changed through mutable_object on a copy; "a" keeping its two elements shows the change
  // did not reach the storage the two aliases shared when read.
  v.mutable_object().get("b")->push_back(JsonValue());
  EXPECT_EQ(to_json_text(*v.get("a")), R"([1,{"k":"v"}])");
  EXPECT_EQ(to_json_text(*v.get("b")), R"([1,{"k":"v"},null])");
}

TEST(YamlReader, AliasBudget) {
  // A list of 1,000 strings has size 1,001: 999 aliases fit, the 1,000th does not.
  std::string list = "a: &l [" + repeat("s, ", 999) + "s]\nb:\n";
  auto r = parse_yaml(list + repeat("  - *l\n", 999));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->get("b")->size(), 999u);
  expect_fails({list + repeat("  - *l\n", 1000), "too many alias expansions"});

  // Nested aliases cost their full expanded size.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Level a holds ten strings and each later letter holds ten aliases of the one before, so j
  // would expand to 10^10 strings.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs +=
        std::string(1, c) + ": &" + c + " [" + repeat("*" + prev + ", ", 9) + "*" + prev + "]\n";
  }
  expect_fails({laughs, "too many alias expansions"});
  // Seven levels of eight aliases make h expand to 8^7 = 2,097,152 copies of [1], each costing a
  // list and a number.
  expect_fails(
      {"a: &a [1]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c [*b,*b,*b,*b,*b,*b,*b,*b]\n"
       "d: &d [*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e [*d,*d,*d,*d,*d,*d,*d,*d]\n"
       "f: &f [*e,*e,*e,*e,*e,*e,*e,*e]\ng: &g [*f,*f,*f,*f,*f,*f,*f,*f]\n"
       "h: [*g,*g,*g,*g,*g,*g,*g,*g]\n",
       "too many alias expansions"});

  // Texts cost their bytes as well: a long string (or key) copied by every
  // alias must not turn a small body into gigabytes. 64 MiB of copies fit.
  const std::string mib(1 << 20, 'x');
  // Builds an anchored text followed by a list of n aliases to it.
  auto copies = [](const std::string& anchored, int n) {
    return "a: &s " + anchored + "\nb: [" + repeat("*s, ", n - 1) + "*s]\n";
  };
  // 63 aliases of one mebibyte fit while 64 fail, and a long key inside a mapping is charged like
  // a long value.
  r = parse_yaml(copies(mib, 63));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->get("b")->size(), 63u);
  for (const Fails& c : std::initializer_list<Fails>{
           {copies(mib, 64), "too many alias expansions"},
           {copies("{? " + mib + " : 1}", 64), "too many alias expansions"},
       })
    expect_fails(c);
}

// Copies cost what they take once written: escapes, and the block writer's
// indentation. A few kilobytes must not make hundreds of megabytes of JSON
// or of provider file.
TEST(YamlReader, AliasCopiesCostTheirWrittenForm) {
  // Ten aliases per level over `levels` levels of an anchored text.
  auto bomb = [](const std::string& anchored, int levels) {
    std::string text = "a0: &a0 " + anchored + "\n";
    for (int i = 1; i <= levels; ++i) {
      std::string prev = "*a" + std::to_string(i - 1);
      text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + repeat(prev + ", ", 9) +
              prev + "]\n";
    }
    return text;
  };
  // An anchored chain of `depth` nested mappings, aliased `n` times.
  auto deep = [](int depth, int n) {
    std::string chain;
    for (int i = 0; i < depth; ++i) chain += "{k: ";
    chain += "1" + std::string(depth, '}');
    return "a: &c " + chain + "\nb: [" + repeat("*c, ", n - 1) + "*c]\n";
  };
  // A double-quoted text of 1,200 copies of one escape. Letters stay one byte each when written,
  // so the letter case fits where the escape cases do not.
  auto quoted = [](const char* escape) { return "\"" + repeat(escape, 1200) + "\""; };
  struct Case {
    const char* name;
    std::string yaml;
    bool fits;
  };
  const Case cases[] = {
      // About 5 KB: 10,000 copies of 1,200 control characters, each six bytes
      // once escaped, were 72 MB of JSON.
      {"control characters", bomb(quoted("\\x01"), 4), false},
      {"letters", bomb(quoted("x"), 4), true},
      {"control characters in a key", bomb("{? " + quoted("\\x7f") + " : 1}", 4), false},
      {"C1 controls, two bytes each", bomb(quoted("\\x85"), 4), false},
      // 450,000 values, each indented up to 300 columns in a provider file.
      {"deep chain", deep(150, 3000), false},
      {"shallow chain", deep(3, 3000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every input stays under 16 KiB, so only the expansion, never the input's own size, can be
    // what is refused.
    ASSERT_LT(c.yaml.size(), 16u << 10);
    auto r = parse_yaml(c.yaml);
    auto direct = yaml_to_json_text(c.yaml);
    if (!c.fits) {
      ASSERT_FALSE(r.ok()) << to_json_text(*r).size() << " bytes of JSON";
      EXPECT_EQ(r.error(), "too many alias expansions");
      ASSERT_FALSE(direct.ok()) << direct->size() << " bytes of JSON";
      EXPECT_EQ(direct.error(), "too many alias expansions");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(direct.ok()) << direct.error();
    // For inputs that fit, both the one-pass JSON and emit_yaml's block output must stay under the
    // written-byte limit.
    EXPECT_LT(direct->size(), AliasBudget::kWrittenByteLimit);
    EXPECT_LT(emit_yaml(*r, 0).size(), AliasBudget::kWrittenByteLimit);
  }
}

// One budget may serve several documents: what one spends, the next cannot.
TEST(YamlReader, AliasBudgetSharedByDocuments) {
  // 500 aliases of a list of 1,000 values: a bit over half the value limit.
  std::string half = "a: &l [" + repeat("1, ", 999) + "1]\nb: [" + repeat("*l, ", 499) + "*l]\n";
  // Passing the same budget object to each call carries the totals of earlier documents forward;
  // budget.values counts the values charged so far.
  AliasBudget budget;
  auto first = parse_yaml(half, budget);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_GT(budget.values, AliasBudget::kValueLimit / 2);
  // The second reading would bring the total past the limit, so it fails even though the same text
  // read alone fits.
  auto second = parse_yaml(half, budget);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "too many alias expansions");
  // A document without aliases still reads on a spent budget.
  auto plain = parse_yaml("a: [1, 2]", budget);
  ASSERT_TRUE(plain.ok()) << plain.error();
  // Without a budget of its own argument each document has a fresh one.
  EXPECT_TRUE(parse_yaml(half).ok());
  // A document read twice for its escaped pairs is charged once.
  AliasBudget once;
  auto pairs = parse_yaml("e: \"\\ud83d\\ude00\"\n" + half, once);
  ASSERT_TRUE(pairs.ok()) << pairs.error();
  // plain_once reads the same document with a plain string in place of the escaped pair, giving
  // the charge of a single reading to compare against.
  AliasBudget plain_once;
  ASSERT_TRUE(parse_yaml("e: x\n" + half, plain_once).ok());
  EXPECT_EQ(once.values, plain_once.values);
}

// Anchored values are kept shared: deeply nested anchors over a large body
// must not copy the body once per anchor.
TEST(YamlReader, NestedAnchorsDoNotMultiplyMemory) {
  // 190 anchored lists are nested around one list of 300,001 strings, and each anchor must keep a
  // shared reference to its contents rather than a copy.
  const int levels = 190;
  std::string text;
  for (int i = 0; i < levels; ++i) text += "&a" + std::to_string(i) + " [";
  text += repeat("x, ", 300000) + "x";
  text += std::string(levels, ']');
  text += "\n";
  struct rusage before {};
  // ru_maxrss is the peak resident size, so the difference measures how much the read raised that
  // peak; in the KiB the message names, the bound below is 1 GiB.
  getrusage(RUSAGE_SELF, &before);
  auto r = parse_yaml(text);
  ASSERT_TRUE(r.ok()) << r.error();
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  const JsonValue* inner = &*r;
  // Following the first element down all 190 levels must reach the string "x", which shows the
  // nesting was kept.
  for (int i = 0; i < levels; ++i) inner = &inner->as_array()[0];
  EXPECT_EQ(inner->as_string(), "x");
  // One copy per level would be about 190 x 300,000 values (gigabytes).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1024L * 1024) << "KiB";
}

TEST(YamlReader, NestingLimit) {
  // Builds n nested flow sequences around a single 1.
  auto nested = [](int n) { return std::string(n, '[') + "1" + std::string(n, ']'); };
  // 199 sequences read and 200 fail; a block mapping 200 levels deep below fails the same way.
  auto r = parse_yaml(nested(199));
  ASSERT_TRUE(r.ok()) << r.error();
  expect_fails({nested(200), "nesting too deep"});
  std::string block;
  // Each line indents its key two columns further than the last, making 200 nested mappings with
  // the value v under the deepest one.
  for (int i = 0; i < 200; ++i) block += std::string(i * 2, ' ') + "k:\n";
  block += std::string(400, ' ') + "v\n";
  expect_fails({block, "nesting too deep"});
  // An alias nests its copy where it stands: the copy may reach depth 200
  // but not beyond, so every value read can be written and read back.
  auto deep = [&](int around) {
    return "a: &d " + nested(150) + "\nb: " + std::string(around, '[') + "*d" +
           std::string(around, ']');
  };
  r = parse_yaml(deep(48));
  ASSERT_TRUE(r.ok()) << r.error();
  expect_fails({deep(49), "nesting too deep"});
  // Depth adds up across chained aliases. c holds 60 sequences around e, which holds 60 around d's
  // 100, so the copy under c reaches 1 + 60 + 60 + 100 = 221 levels, although each anchor alone
  // fits.
  expect_fails({"a: &d " + nested(100) + "\nb: &e " + std::string(60, '[') + "*d" +
                    std::string(60, ']') + "\nc: " + std::string(60, '[') + "*e" +
                    std::string(60, ']'),
                "nesting too deep"});
}

// The parser's own messages are passed on without line or column, for example for a tab before a
// key or a control character inside double quotes.
TEST(YamlReader, ParserMessagesWithoutPosition) {
  for (const Fails& c : std::initializer_list<Fails>{
           {"a: [1", "did not find expected ',' or ']'"},
           {"a: b: c", "mapping values are not allowed in this context"},
           {"a: \"\\q\"", "found unknown escape character"},
           {"\ta: 1", "found character that cannot start any token"},
           {"a: \"x\x7f\"", "control characters are not allowed"},
           {"a: \"\xC2\x85\"x", "did not find expected key"},
       })
    expect_fails(c);
}

// Generated JSON writes characters past U+FFFF as escaped surrogate pairs.
TEST(YamlReader, EscapedSurrogatePairs) {
  const std::string flag = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";  // U+1F1FA U+1F1F8
  // Pairs in lower- or upper-case hex, a \U escape, and pairs in keys or in a double-quoted scalar
  // spread over two lines all become the same character.
  for (
      const Reads& c : std::initializer_list<Reads>{
          {R"(a: "\ud83c\uddfa\ud83c\uddf8 US")", R"({"a":")" + flag + R"( US"})"},
          {R"({"name":"\uD83C\uDDFA\uD83C\uDDF8","type":"ss"})",
           R"({"name":")" + flag + R"(","type":"ss"})"},
          {R"(["\ud83d\ude00", "\U0001F600"])", "[\"\xF0\x9F\x98\x80\",\"\xF0\x9F\x98\x80\"]"},
          {"\"\\ud83d\\ude00 key\": \"multi\n  line \\ud83d\\ude00\"\n",
           "{\"\xF0\x9F\x98\x80 key\":\"multi line \xF0\x9F\x98\x80\"}"},
          // Only double-quoted scalars are rewritten; the same letters elsewhere stay text.
          {"single: '\\ud83d\\ude00'\nplain: say \"\\ud83d\\ude00\" now\n"
           "block: |\n  \"\\ud83d\\ude00\"\n# comment \"\\ud83d\\ude00\n"
           "escaped: \"\\\\ud83d\\\\ude00 \\ud83d\\ude00\"\n",
           R"({"single":"\\ud83d\\ude00","plain":"say \"\\ud83d\\ude00\" now","block":"\"\\ud83d\\ude00\"\n",)"
           "\"escaped\":\"\\\\ud83d\\\\ude00 \xF0\x9F\x98\x80\"}"},
          {"- >\n  text\n   \"\\ud83d\\ude00\"\n- \"\\ud83d\\ude00\"\n",
           "[\"text\\n \\\"\\\\ud83d\\\\ude00\\\"\\n\",\"\xF0\x9F\x98\x80\"]"},
          {"k: 'it''s \"\\ud83d\\ude00'\nv: \"\\ud83d\\ude00\"\n",
           "{\"k\":\"it's \\\"\\\\ud83d\\\\ude00\",\"v\":\"\xF0\x9F\x98\x80\"}"},
      })
    expect_reads(c);
  // A high half without its low half, a low half first, text between the halves, a bad pair later
  // in a list, and a code point past the Unicode range all fail.
  for (const Fails& c : std::initializer_list<Fails>{
           {R"(a: "\ud83c")", "found invalid Unicode character escape code"},
           {R"(a: "\udc00\ud83c")", "found invalid Unicode character escape code"},
           {R"(a: "\ud83c x \uddfa")", "found invalid Unicode character escape code"},
           {R"(a: ["\ud83c\uddfa", "\ud83c"])", "found invalid Unicode character escape code"},
           {R"(a: "\U00110000")", "found invalid Unicode character escape code"},
       })
    expect_fails(c);
}

// Scalars are found with the scanner's own marks: block scalars and plain
// scalars keep their backslashes however they are indented, also when the
// same document holds a pair in double quotes to rewrite.
TEST(YamlReader, SurrogatePairsOnlyInsideDoubleQuotedScalars) {
  const std::string grin = "\xF0\x9F\x98\x80";   // U+1F600
  const std::string kept = R"(\\ud83d\\ude00)";  // the escape text, as JSON writes it
  // In each case a block or plain scalar holding the escape text comes before a double-quoted one.
  // A wrong mark would therefore rewrite text that must be kept or miss the pair that must change.
  for (const Reads& c : std::initializer_list<Reads>{
           // A literal block whose indicator stands alone on its line.
           {"a:\n  |\n \"\\ud83d\\ude00\"\nb: \"\\ud83d\\ude00\"",
            R"({"a":"\")" + kept + R"(\"\n","b":")" + grin + R"("})"},
           {"a:\n  >-\n \"\\ud83d\\ude00\"\nb: \"\\ud83d\\ude00\"",
            R"({"a":"\")" + kept + R"(\"","b":")" + grin + R"("})"},
           {"-\n |\n  \"\\ud83d\\ude00\"\n- \"\\ud83d\\ude00\"\n",
            R"(["\")" + kept + R"(\"\n",")" + grin + R"("])"},
           // A plain scalar whose continuation is less indented than its first line.
           {"a:\n    first\n  \"\\ud83d\\ude00\"\nb: \"\\ud83d\\ude00\"\n",
            R"({"a":"first \")" + kept + R"(\"","b":")" + grin + R"("})"},
           {"- k:\n      x\n    \\ud83d\\ude00 \"\\ud83d\\ude00\"\n- \"\\ud83d\\ude00\"\n",
            R"([{"k":"x )" + kept + R"( \")" + kept + R"(\""},")" + grin + R"("])"},
           // Marks count characters: text before the scalar may be wider than a byte each.
           {"\xE5\x90\x8D: \"\xE4\xB8\xAD\\ud83d\\ude00\"\n\xE5\xA4\x87: '\\ud83d\\ude00'\n",
            "{\"\xE5\x90\x8D\":\"\xE4\xB8\xAD" + grin + "\",\"\xE5\xA4\x87\":\"" + kept + "\"}"},
           {"a: \"\\ud83d\\ude00\"\r\nb: |\r\n  \"\\ud83d\\ude00\"\r\n",
            R"({"a":")" + grin + R"(","b":"\")" + kept + R"(\"\n"})"},
           // Anchors and tags before the quote.
           {"a: &x !!str \"\\ud83d\\ude00\"\nb: *x\n",
            R"({"a":")" + grin + R"(","b":")" + grin + R"("})"},
       })
    expect_reads(c);
}

// yaml-json writes most documents straight from the events; whatever it
// cannot write that way (merge keys, repeated keys) must come out the same.
TEST(YamlReader, OnePassTextMatchesTheValue) {
  // The expected text for the 40-key rows is taken from the value road, so they check only that
  // the one-pass text agrees, with a repeated key in the eighth and in the last position.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i);
    wide.append("k").append(n).append(": ").append(n).append(", ");
  }
  for (const Reads& c : std::initializer_list<Reads>{
           {wide + "}", to_json_text(*parse_yaml(wide + "}"))},
           {wide + "k7: x}", to_json_text(*parse_yaml(wide + "k7: x}"))},
           {wide + "k39: x}", to_json_text(*parse_yaml(wide + "k39: x}"))},
           {"a: 1\nb: {c: 2, c: 3}\nd: [x, {e: 1, f: 2, e: 4}]\n",
            R"({"a":1,"b":{"c":3},"d":["x",{"e":4,"f":2}]})"},
           {"base: &b {x: 1}\nlist:\n  - {<<: *b, y: 2}\n  - *b\n",
            R"({"base":{"x":1},"list":[{"x":1,"y":2},{"x":1}]})"},
           {"- &a [1, {k: &s v}]\n- *a\n- *s\n- &a 2\n- *a\n",
            R"([[1,{"k":"v"}],[1,{"k":"v"}],"v",2,2])"},
           {"&top {a: 1, b: [2]}", R"({"a":1,"b":[2]})"},
           {"? !!str 1\n: x\n!!str 2: y\n", R"({"1":"x","2":"y"})"},
           {"{'a': 1, \"a\": 2}", R"({"a":2})"},
       })
    expect_reads(c);
  // An error deep in a structure, a duplicate key before a second document, and an alias used as a
  // key each give the same message on both roads.
  expect_fails({"a: 1\nb: {<<: 5}\n", "merge sources must be mappings"});
  expect_fails({"a: 1\na: 2\n---\n", "multiple YAML documents are not supported"});
  expect_fails({"a: &k 1\n*k : 2\n", "mapping keys must be strings"});
}

// Text written by to_json_text must be YAML that reads back to an equal value. Line and paragraph
// separators, control characters, the extreme 64-bit integers, tiny and huge floats, and an empty
// key all have to survive.
TEST(YamlReader, JsonTextReadsBack) {
  JsonValue v = *parse_json(
      R"({"s":"caf\u00e9 \u0085\u2028\u2029\ufffe\uffff\u007f\u0080\u009f\u0000\u001f\t\n\"\\/ \ud83d\ude00",)"
      R"("n":[0,-1,18446744073709551615,-9223372036854775808,0.5,1e300,-2.5e-300,0.0,1.0],)"
      R"("b":[true,false,null],"o":{"":{"\u2028":[]}},"e":{}})");
  std::string text = to_json_text(v);
  auto back = parse_yaml(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, v);
  // Writing the read value again gives the same text, so a second round trip changes nothing.
  EXPECT_EQ(to_json_text(*back), text);
}

// memcmp compares the bits, so -0.0 must come back negative, which == would accept as 0.0.
// 4503599627370497.0 is 2^52 + 1, and denorm_min, min and max sit at the edges of double.
TEST(JsonText, FloatsReadBackBitForBit) {
  const double values[] = {0.1,
                           1.0 / 3,
                           -2.5e-7,
                           1e22,
                           1e300,
                           123456789012345680000.0,
                           18446744073709551616.0,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           -0.0,
                           4503599627370497.0};
  for (double d : values) {
    std::string text = to_json_text(JsonValue::floating(d));
    for (auto result : {parse_json(text), parse_yaml(text)}) {
      ASSERT_TRUE(result.ok()) << text;
      // Integral values such as 1e22 and 18446744073709551616.0 must come back as floats, so the
      // written text has to keep them apart from integers.
      ASSERT_TRUE(result->is_float()) << text;
      double back = result->as_float();
      EXPECT_EQ(std::memcmp(&d, &back, sizeof d), 0) << text;
    }
  }
}

}  // namespace
}  // namespace qorvane
