// Reading YAML as the stand-in does: libfyaml's event parser builds small
// trees, and the items of chosen top-level sequences (the node list, the
// rules) go to a handler one at a time, so a long node list is never held
// as one document. Only config*.cpp and yaml_reader.cpp include this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace standin::detail {

struct Value;
using ValuePtr = std::shared_ptr<Value>;

// One YAML node as the parser reported it.
struct Value {
  enum class Kind : uint8_t { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  bool quoted = false;    // a scalar written quoted or as a block, not plain
  bool streamed = false;  // a top-level sequence whose items went to a handler
  bool open = false;      // a collection still being read
  bool cut = false;       // stands for a node nested too deeply to be kept
  int line = 0;           // from 0, as the parser counts
  // The values this node stands for with its aliases expanded, itself
  // included and scalar map keys not, as the helper counts them; a count
  // past the alias limit stops there.
  uint32_t expanded = 1;
  std::string text;  // a scalar's text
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

// YAML that does not parse, an alias to an anchor never defined, or aliases
// that stand for more values than the limit; the message begins with its
// line where it has one ("line 3: ...").
struct SyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the first document of a text. Syntax errors are thrown as
// SyntaxError while reading, then excessive aliasing once the document is
// read; merge-key and nesting errors (LoadError) come from resolved_root(),
// in document order, as a whole-document pass would find them.
class DocumentReader {
 public:
  // Gets one item of a streamed sequence, with its merge keys resolved.
  using ItemHandler = std::function<void(const Value& item)>;

  DocumentReader() = default;
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;
  ~DocumentReader();

  // The items of the root map's sequence under `key` go to `handler` as they
  // are read, unless something could refer to the sequence as a whole (an
  // anchor on it or on the root) or an earlier entry has the same key.
  void stream(const std::string& key, ItemHandler handler);

  void read(std::string_view text);

  // The document with every "<<" merge key resolved (explicit keys win over
  // merged ones, and of several merged maps the earlier wins). A streamed
  // sequence is an empty sequence marked `streamed`. Null for an empty stream.
  ValuePtr resolved_root();

 private:
  enum class Role { Build, Root, Stream };
  struct Frame {
    Role role;
    ValuePtr value;                       // Build: the collection being read
    const ItemHandler* handler = nullptr;  // Stream
    size_t entry = 0;                     // Stream: its value's place in root_
  };

  // The events of the first document, each given to the handlers below.
  void parse(std::string_view text);
  // What the parser reports, in document order. An empty anchor is none.
  void on_scalar(int line, std::string_view anchor, std::string_view text, bool plain, bool tagged);
  void on_alias(int line, std::string_view anchor);
  void on_start(Value::Kind kind, int line, std::string_view anchor);
  void on_end();
  // True when a node starting now lies below the deepest level kept.
  bool too_deep() const;
  void add(ValuePtr v);
  void remember(std::string_view anchor, const ValuePtr& v);
  // An anchor on a node that is not kept names `cut_`.
  void remember_cut(std::string_view anchor);

  std::map<std::string, ItemHandler> handlers_;
  std::vector<Frame> stack_;
  size_t dropped_ = 0;  // collections open below the deepest level kept
  std::unordered_map<std::string, ValuePtr> anchors_;
  ValuePtr cut_;                  // what an anchor below the deepest level kept names
  std::vector<ValuePtr> cyclic_;  // aliased while still open: their items refer back to them
  ValuePtr root_;
  bool streaming_root_ = false;  // root_ is a map whose streamed values are null
  bool pending_first_ = false;   // the pending root key is the first with its text
  std::set<std::string> root_keys_;
  std::map<size_t, std::string> stream_errors_;  // by value place in root_
  uint64_t alias_values_ = 0;                    // the values all aliases so far stand for
  bool excessive_ = false;                       // past the alias limit: nothing more is handed on
};

}  // namespace standin::detail
