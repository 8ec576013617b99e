/*
 * Checks the YAML writer by turning JSON text into a value, emitting it at a given indent and
 * comparing the exact text. It then reads the output back with the YAML reader. The expected
 * outputs pin down the layout. Keys made only of letters, digits, '-' and '_' stay bare, and other
 * keys are quoted. String values are always quoted. A list of plain scalars is written inline, and
 * other lists are written as block items. Only an object at the top produces output.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "model/yaml.h"

namespace qorvane {
namespace {

// Records a non-fatal failure that names the text and the parse error, then returns a default
// value so the remaining cases still run.
JsonValue json(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : JsonValue();
}

// The expected YAML is the whole output, with no trailing newline.
struct Case {
  const char* json;
  std::string yaml;
};

// An indent of 0 puts top-level keys at column 0. Any other indent is added to the start of every
// line.
void expect_yaml(const Case& c, size_t indent = 0) {
  EXPECT_EQ(emit_yaml(json(c.json), indent), c.yaml) << "value: " << c.json;
}

// Strings that look like numbers or booleans, such as "443" and "true", must come out quoted. The
// integer limits (2^64-1 and -2^63) must print digit for digit. 1.0 must keep its fraction.
TEST(YamlWriter, ScalarsAndKeys) {
  for (const Case& c : std::initializer_list<Case>{
           {"{}", ""},
           {R"({"a":[]})", "a: []"},
           {R"({"a":{}})", "a: {}"},
           {R"({"port":443,"text":"443","on":true,"word":"true","none":null,"f":1.0,"g":-0.5})",
            "port: 443\ntext: \"443\"\non: true\nword: \"true\"\nnone: null\nf: 1.0\ng: -0.5"},
           {R"({"skip-cert-verify":true,"grpc-service-name":"g","A_b-9":1})",
            "skip-cert-verify: true\ngrpc-service-name: \"g\"\nA_b-9: 1"},
           {R"({"a.b":1,"a b":2,"名字":3,"":4,"a:b":5,"a/b":6,"é":7})",
            "\"a.b\": 1\n\"a b\": 2\n\"名字\": 3\n\"\": 4\n\"a:b\": 5\n\"a/b\": 6\n\"é\": 7"},
           {R"({"s":"line\nfeed \"quoted\" \\ tab\t"})", R"(s: "line\nfeed \"quoted\" \\ tab\t")"},
           {R"({"s":"\u0085\u2028"})", R"(s: "\u0085\u2028")"},
           {R"({"big":18446744073709551615,"neg":-9223372036854775808})",
            "big: 18446744073709551615\nneg: -9223372036854775808"},
       })
    expect_yaml(c);
}

// A list is inline only while every item is a scalar that needs no care. A null, a nested list or
// object, a string starting with '-', '[' or '{', or one holding ',' or ':' switches it to block
// items. Nested lists inside block items are written compactly, as "[1,2]" without spaces.
TEST(YamlWriter, ListForms) {
  for (const Case& c : std::initializer_list<Case>{
           {R"({"a":[1,2]})", "a: [1, 2]"},
           {R"({"alpn":["h2","h3"]})", R"(alpn: ["h2", "h3"])"},
           {R"({"a":["",true,1.5,"x y","a-b","#c"]})", R"(a: ["", true, 1.5, "x y", "a-b", "#c"])"},
           {R"({"a":[null]})", "a:\n  - null"},
           {R"({"a":[[1,2],[]]})", "a:\n  - [1,2]\n  - []"},
           {R"({"a":["-x"]})", "a:\n  - \"-x\""},
           {R"({"a":["[x"]})", "a:\n  - \"[x\""},
           {R"({"a":["{x"]})", "a:\n  - \"{x\""},
           {R"({"rules":["DOMAIN,a.com,PROXY","MATCH:x",1]})",
            "rules:\n  - \"DOMAIN,a.com,PROXY\"\n  - \"MATCH:x\"\n  - 1"},
           {R"({"a":[{},{"k":1}]})", "a:\n  - {}\n  - k: 1"},
           {R"({"a":["x",{"k":{"n":{"m":1}},"l":[1]}]})",
            "a:\n  - \"x\"\n  - k:\n      n:\n        m: 1\n    l: [1]"},
       })
    expect_yaml(c);
}

TEST(YamlWriter, NodesAndNesting) {
  // For an object inside a list, the first key sits on the "- " line, and the following keys line
  // up two columns past the dash.
  expect_yaml({R"({"proxies":[{"name":"HK","type":"ss","port":443,"udp":true}]})",
               "proxies:\n  - name: \"HK\"\n    type: \"ss\"\n    port: 443\n    udp: true"});
  expect_yaml(
      {R"({"proxies":[{"name":"a","ws-opts":{"path":"/","headers":{"Host":"h"}},"alpn":["h2"]},)"
       R"({"name":"b","list":[{"x":1},"-"]}]})",
       "proxies:\n"
       "  - name: \"a\"\n"
       "    ws-opts:\n"
       "      path: \"/\"\n"
       "      headers:\n"
       "        Host: \"h\"\n"
       "    alpn: [\"h2\"]\n"
       "  - name: \"b\"\n"
       "    list:\n"
       "      - x: 1\n"
       "      - \"-\""});
  // Each nested object level indents its keys by two more columns.
  expect_yaml({R"({"a":{"b":{"c":1}},"d":2})", "a:\n  b:\n    c: 1\nd: 2"});
  // Every line of the object's own keys starts with the indent.
  expect_yaml(
      {R"({"a":1,"b":{"c":[{"d":2,"e":3}]}})", "  a: 1\n  b:\n    c:\n      - d: 2\n        e: 3"},
      2);
  // A top-level array is not a mapping, so nothing is emitted.
  EXPECT_EQ(emit_yaml(json("[1]"), 0), "");
}

// Values from the rest of the helper must survive a write and a read.
TEST(YamlWriter, ReadsBackEqual) {
  // Covers flag emoji given as surrogate pairs, control and non-character code points, strings
  // that YAML would read as other types, extreme and signed-zero numbers, deep mixed nesting and a
  // "<<" key.
  const char* values[] = {
      R"({"proxies":[{"name":"\ud83c\udded\ud83c\uddf0 HK 01","type":"vmess","server":"a.example","port":443,)"
      R"("uuid":"u","alterId":0,"tls":true,"skip-cert-verify":false,"alpn":["h2","http/1.1"],)"
      R"("ws-opts":{"path":"/ws?ed=2048","headers":{"Host":"a.example"}},"ratio":0.5,"empty":{},"none":[]}]})",
      R"({"s":"\u0085 \u2028 \u2029 \ufffe \uffff \u007f \u0080 \u009f \u0000 \u001f \ud83d\ude00 \u00a0 \ufeff","t":"\t\r\n\"\\"})",
      R"({"\u0085":"k","\u2028 \u2029":1,"\ufffe":{"\uffff":[]},"\u007f":null,"\ud83d\ude00":true,"":"","a.b":"c"})",
      R"({"looks":["1","true","null","~","yes","0x1F","1e3",".inf","",":","- x","[a]","{b}","#c","&a","*a","!t","%","@","`"]})",
      R"({"nums":[0,1,-1,18446744073709551615,-9223372036854775808,0.0,-0.0,1.0,1e300,5e-324,123456789012345680000.0]})",
      R"({"deep":{"a":[{"b":[{"c":{"d":[[1,[2]],{"e":null}]}}]}]},"mixed":[null,true,"x",[],{},{"k":[null]}]})",
      R"({"merge":{"<<":{"a":1}},"quoted-like":"\"already\"","multi":"line1\nline2\n"})",
  };
  // Each value must meet three checks: it reads back equal, it gives the same JSON text so key
  // order survives, and emitting it a second time gives the same YAML.
  for (const char* text : values) {
    JsonValue v = json(text);
    std::string yaml = emit_yaml(v, 0);
    auto back = parse_yaml(yaml);
    ASSERT_TRUE(back.ok()) << yaml << "\n" << back.error();
    EXPECT_EQ(*back, v) << yaml;
    // Same value, same text: key order is kept.
    EXPECT_EQ(to_json_text(*back), to_json_text(v));
    EXPECT_EQ(emit_yaml(*back, 0), yaml);
  }
}

// A bare key that reads as something other than a text is refused on the way back.
TEST(YamlWriter, BareKeysThatResolveOtherwise) {
  // Every key here matches the bare-key characters, so the writer leaves it unquoted. The reader
  // then resolves it to a non-string and rejects the mapping with this exact message.
  for (const char* key : {"123", "on", "null", "true", "No", "0x1F", "1e3", "-5"}) {
    JsonValue v = JsonValue::object();
    v.set(key, JsonValue::integer(1));
    std::string yaml = emit_yaml(v, 0);
    EXPECT_EQ(yaml, std::string(key) + ": 1");
    auto back = parse_yaml(yaml);
    ASSERT_FALSE(back.ok()) << key;
    EXPECT_EQ(back.error(), "mapping keys must be strings");
  }
}

}  // namespace
}  // namespace qorvane
