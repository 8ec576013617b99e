// Reading YAML as the stand-in does: yaml-cpp's event parser builds small
// trees, and the items of chosen top-level sequences (the node list, the
// rules) go to a handler one at a time, so a long node list is never held
// as one document. Only config*.cpp and yaml_reader.cpp include this.
#pragma once

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace standin::detail {

struct Value;
using ValuePtr = std::shared_ptr<Value>;

// One YAML node as the parser reported it.
struct Value {
  enum class Kind : uint8_t { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  bool quoted = false;    // the "!" tag: a quoted scalar
  bool streamed = false;  // a top-level sequence whose items went to a handler
  bool open = false;      // a collection still being read
  int line = 0;           // from 0, as the parser counts
  std::string text;       // a scalar's text
  // Sequence items; for a map, keys and values in turn.
  std::vector<ValuePtr> items;

  bool IsNull() const { return kind == Kind::Null; }
  bool IsScalar() const { return kind == Kind::Scalar; }
  bool IsSequence() const { return kind == Kind::Sequence; }
  bool IsMap() const { return kind == Kind::Map; }
  const std::string& Scalar() const { return text; }
  // Map entries.
  size_t entries() const { return items.size() / 2; }
  const Value& key(size_t i) const { return *items[2 * i]; }
  const Value& value(size_t i) const { return *items[2 * i + 1]; }
};

// Reads the first document of a stream. Syntax errors are thrown as
// YAML::Exception while reading; merge-key and nesting errors (LoadError)
// come from resolved_root(), in document order, as a whole-document pass
// would find them.
class DocumentReader : public YAML::EventHandler {
 public:
  // Gets one item of a streamed sequence, with its merge keys resolved.
  using ItemHandler = std::function<void(const Value& item)>;

  DocumentReader() = default;
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;
  ~DocumentReader() override;

  // The items of the root map's sequence under `key` go to `handler` as they
  // are read, unless something could refer to the sequence as a whole (an
  // anchor on it or on the root) or an earlier entry has the same key.
  void stream(const std::string& key, ItemHandler handler);

  void read(std::istream& in);

  // The document with every "<<" merge key resolved (explicit keys win over
  // merged ones, and of several merged maps the earlier wins). A streamed
  // sequence is an empty sequence marked `streamed`. Null for an empty stream.
  ValuePtr resolved_root();

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override;
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override;
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override;
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override;
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override;
  void OnMapEnd() override { close(); }

 private:
  enum class Role { Build, Root, Stream };
  struct Frame {
    Role role;
    ValuePtr value;                       // Build: the collection being read
    const ItemHandler* handler = nullptr;  // Stream
    size_t entry = 0;                     // Stream: its value's place in root_
  };

  void open(Value::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor);
  void close();
  void add(ValuePtr v);
  void remember(YAML::anchor_t anchor, const ValuePtr& v);

  std::map<std::string, ItemHandler> handlers_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, ValuePtr> anchors_;
  std::vector<ValuePtr> cyclic_;  // aliased while still open: their items refer back to them
  ValuePtr root_;
  bool streaming_root_ = false;  // root_ is a map whose streamed values are null
  bool pending_first_ = false;   // the pending root key is the first with its text
  std::set<std::string> root_keys_;
  std::map<size_t, std::string> stream_errors_;  // by value place in root_
};

}  // namespace standin::detail
