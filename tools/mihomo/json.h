// A small JSON value for the controller: request bodies in, answers out.
// Objects are sorted by key on output, as the real core's maps are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

class Json {
 public:
  enum class Type { Null, Bool, Int, Float, String, Array, Object };

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : type_(Type::Bool), bool_(b) {}
  Json(int i) : type_(Type::Int), int_(i) {}
  Json(int64_t i) : type_(Type::Int), int_(i) {}
  Json(uint64_t i) : type_(Type::Int), int_(static_cast<int64_t>(i)) {}
  Json(double d) : type_(Type::Float), float_(d) {}
  Json(const char* s) : type_(Type::String), string_(s) {}
  Json(std::string s) : type_(Type::String), string_(std::move(s)) {}
  Json(std::string_view s) : type_(Type::String), string_(s) {}

  static Json array() { Json j; j.type_ = Type::Array; return j; }
  static Json object() { Json j; j.type_ = Type::Object; return j; }

  Type type() const { return type_; }
  bool is_string() const { return type_ == Type::String; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_null() const { return type_ == Type::Null; }
  const std::string& str() const { return string_; }
  const std::vector<Json>& items() const { return array_; }
  const std::map<std::string, Json>& members() const { return object_; }

  // Object member access; inserting turns a null into an object.
  Json& operator[](const std::string& key);
  void push(Json value);
  // The member whose key equals `key` exactly, else the first that matches
  // ignoring ASCII case (the real core's decoder is that lenient); null when none.
  const Json* find_field(std::string_view key) const;

  std::string dump() const;

 private:
  void dump_to(std::string& out) const;

  Type type_ = Type::Null;
  bool bool_ = false;
  int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<Json> array_;
  std::map<std::string, Json> object_;
};

// Parses the first JSON value of `text`; what follows it is ignored, as the
// real core's decoder does. Empty input, bad syntax or nesting deeper than 200
// give nothing.
std::optional<Json> parse_json_prefix(std::string_view text);

// `s` as a JSON string literal.
std::string json_quote(std::string_view s);

}  // namespace standin
