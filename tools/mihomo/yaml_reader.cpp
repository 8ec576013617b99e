#include "yaml_reader.h"

#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <array>
#include <unordered_set>

#include "config_parse.h"

namespace standin::detail {

namespace {

bool is_merge_key(const Value& key) { return key.IsScalar() && key.text == "<<" && !key.quoted; }

// The keys met in one map; most maps have few, so a short list comes first.
class KeySet {
 public:
  // False when `key` was met before. The text must outlive the set.
  bool insert(std::string_view key) {
    if (count_ < few_.size()) {
      for (size_t i = 0; i < count_; ++i) {
        if (few_[i] == key) return false;
      }
      few_[count_++] = key;
      return true;
    }
    if (many_.empty()) many_.insert(few_.begin(), few_.end());
    return many_.insert(key).second;
  }

 private:
  std::array<std::string_view, 16> few_;
  size_t count_ = 0;
  std::unordered_set<std::string_view> many_;
};

ValuePtr make_value(Value::Kind kind, const YAML::Mark& mark) {
  auto v = std::make_shared<Value>();
  v->kind = kind;
  v->line = mark.line;
  return v;
}

ValuePtr resolve(const ValuePtr& n, int depth);
ValuePtr resolved_copy(const ValuePtr& n, int depth);

// A copy of `self` with its items resolved; null when none changed.
ValuePtr items_copy(const Value& self, int depth) {
  ValuePtr out;  // made at the first change
  for (size_t i = 0; i < self.items.size(); ++i) {
    ValuePtr r = resolved_copy(self.items[i], depth);
    if (r && !out) {
      out = std::make_shared<Value>();
      out->kind = self.kind;
      out->line = self.line;
      out->items.reserve(self.items.size());
      out->items.assign(self.items.begin(), self.items.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (out) out->items.push_back(r ? std::move(r) : self.items[i]);
  }
  return out;
}

// A map with its "<<" merge keys resolved: explicit keys win over merged
// ones, of several merged maps the earlier wins, and of repeated keys the
// first. `value_of` resolves the value at one place of `map.items`. With
// `may_keep`, a map with neither merge keys nor repeated keys gives null
// when nothing in it changes.
template <class ValueOf>
ValuePtr resolve_map(const Value& map, bool may_keep, int depth, ValueOf value_of) {
  if (may_keep) {
    KeySet keys;
    bool plain = true;
    for (size_t i = 0; i < map.entries() && plain; ++i) {
      const Value& key = map.key(i);
      plain = !is_merge_key(key) && (!key.IsScalar() || keys.insert(key.text));
    }
    if (plain) return items_copy(map, depth + 1);
  }
  auto out = std::make_shared<Value>();
  out->kind = Value::Kind::Map;
  out->line = map.line;
  KeySet seen;
  for (size_t i = 0; i < map.entries(); ++i) {
    const Value& key = map.key(i);
    if (is_merge_key(key)) continue;
    if (key.IsScalar() && !seen.insert(key.text)) continue;
    out->items.push_back(resolve(map.items[2 * i], depth + 1));
    out->items.push_back(value_of(2 * i + 1, depth + 1));
  }
  std::vector<ValuePtr> sources;
  for (size_t i = 0; i < map.entries(); ++i) {
    if (!is_merge_key(map.key(i))) continue;
    const ValuePtr& m = map.items[2 * i + 1];
    if (m->IsMap()) {
      sources.push_back(m);
    } else if (m->IsSequence()) {
      for (const auto& item : m->items) {
        if (!item->IsMap()) fail("yaml: map merge requires map or sequence of maps as the value");
        sources.push_back(item);
      }
    } else {
      fail("yaml: map merge requires map or sequence of maps as the value");
    }
  }
  for (const auto& source : sources) {
    ValuePtr resolved = resolve(source, depth + 1);
    for (size_t i = 0; i < resolved->entries(); ++i) {
      const Value& key = resolved->key(i);
      if (key.IsScalar() && !seen.insert(key.text)) continue;
      out->items.push_back(resolved->items[2 * i]);
      out->items.push_back(resolved->items[2 * i + 1]);
    }
  }
  return out;
}

// `n` with every "<<" merge key in it resolved, or null when that changes
// nothing in it.
ValuePtr resolved_copy(const ValuePtr& n, int depth) {
  if (depth > 64) fail("yaml: document nested too deeply");
  switch (n->kind) {
    case Value::Kind::Sequence:
      return items_copy(*n, depth + 1);
    case Value::Kind::Map:
      return resolve_map(*n, true, depth, [&](size_t at, int d) { return resolve(n->items[at], d); });
    default:
      return nullptr;
  }
}

// `n` with every "<<" merge key in it resolved; what needs no change is shared.
ValuePtr resolve(const ValuePtr& n, int depth) {
  ValuePtr copy = resolved_copy(n, depth);
  return copy ? copy : n;
}

}  // namespace

DocumentReader::~DocumentReader() {
  // Break the cycles that aliases inside their own anchor made.
  for (const auto& v : cyclic_) v->items.clear();
}

void DocumentReader::stream(const std::string& key, ItemHandler handler) { handlers_[key] = std::move(handler); }

void DocumentReader::read(std::istream& in) {
  YAML::Parser parser(in);
  parser.HandleNextDocument(*this);
}

void DocumentReader::remember(YAML::anchor_t anchor, const ValuePtr& v) {
  if (anchor != YAML::NullAnchor) anchors_[anchor] = v;
}

void DocumentReader::OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) {
  ValuePtr v = make_value(Value::Kind::Null, mark);
  remember(anchor, v);
  add(std::move(v));
}

void DocumentReader::OnAlias(const YAML::Mark&, YAML::anchor_t anchor) {
  ValuePtr v = anchors_.at(anchor);  // the parser refuses unknown anchors
  if (v->open) cyclic_.push_back(v);
  add(std::move(v));
}

void DocumentReader::OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                              const std::string& value) {
  ValuePtr v = make_value(Value::Kind::Scalar, mark);
  v->quoted = tag == "!";
  v->text = value;
  remember(anchor, v);
  add(std::move(v));
}

void DocumentReader::OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                                     YAML::EmitterStyle::value) {
  open(Value::Kind::Sequence, mark, anchor);
}

void DocumentReader::OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                                YAML::EmitterStyle::value) {
  open(Value::Kind::Map, mark, anchor);
}

void DocumentReader::open(Value::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
  if (anchor == YAML::NullAnchor) {
    if (stack_.empty() && !root_ && kind == Value::Kind::Map) {
      root_ = make_value(kind, mark);
      root_->open = true;
      streaming_root_ = true;
      stack_.push_back(Frame{Role::Root, root_});
      return;
    }
    if (!stack_.empty() && stack_.back().role == Role::Root && root_->items.size() % 2 == 1 &&
        kind == Value::Kind::Sequence && pending_first_) {
      auto handler = handlers_.find(root_->items.back()->text);
      if (handler != handlers_.end()) {
        size_t entry = root_->items.size();
        root_->items.push_back(nullptr);
        stack_.push_back(Frame{Role::Stream, nullptr, &handler->second, entry});
        return;
      }
    }
  }
  ValuePtr v = make_value(kind, mark);
  v->open = true;
  remember(anchor, v);
  stack_.push_back(Frame{Role::Build, std::move(v)});
}

void DocumentReader::close() {
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  if (frame.role == Role::Stream) return;
  frame.value->open = false;
  if (frame.role == Role::Root) return;
  add(std::move(frame.value));
}

void DocumentReader::add(ValuePtr v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Frame& parent = stack_.back();
  switch (parent.role) {
    case Role::Build:
      parent.value->items.push_back(std::move(v));
      return;
    case Role::Root:
      if (root_->items.size() % 2 == 0) {
        // A key: only the first of several with one text counts.
        pending_first_ = v->IsScalar() && !is_merge_key(*v) && root_keys_.insert(v->text).second;
      }
      root_->items.push_back(std::move(v));
      return;
    case Role::Stream: {
      auto error = stream_errors_.find(parent.entry);
      if (error != stream_errors_.end()) return;
      ValuePtr item;
      try {
        // Root map, sequence, item: the depth a whole-document pass gives it.
        item = resolve(v, 2);
      } catch (const LoadError& e) {
        stream_errors_[parent.entry] = e.what();
        return;
      }
      (*parent.handler)(*item);
      return;
    }
  }
}

ValuePtr DocumentReader::resolved_root() {
  if (!root_) return nullptr;
  if (!streaming_root_) return resolve(root_, 0);
  return resolve_map(*root_, false, 0, [&](size_t at, int depth) -> ValuePtr {
    if (root_->items[at]) return resolve(root_->items[at], depth);
    auto error = stream_errors_.find(at);
    if (error != stream_errors_.end()) fail(error->second);
    auto placeholder = std::make_shared<Value>();
    placeholder->kind = Value::Kind::Sequence;
    placeholder->streamed = true;
    return placeholder;
  });
}

}  // namespace standin::detail
