#include "yaml_reader.h"

#include <libfyaml.h>

#include <array>
#include <unordered_set>

#include "config_parse.h"

namespace standin::detail {

namespace {

// The deepest level resolved, counted from the root at 0.
constexpr int kMaxDepth = 64;

// The values that aliases may stand for in one document, summed over them.
// Aliases share their anchor's node here, so their cost lies in what later
// walks the tree. The helper's reader allows as many values of alias copies;
// the stand-in links nothing of it and repeats the number, so that what the
// helper reads passes here too.
constexpr uint32_t kAliasValueLimit = 1'000'000;

// a + b, stopping just past the alias limit.
uint32_t add_values(uint32_t a, uint32_t b) {
  uint64_t sum = uint64_t{a} + b;
  return sum > kAliasValueLimit ? kAliasValueLimit + 1 : static_cast<uint32_t>(sum);
}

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

ValuePtr make_value(Value::Kind kind, int line) {
  auto v = std::make_shared<Value>();
  v->kind = kind;
  v->line = line;
  return v;
}

// A plain scalar without a tag that stands for null, as in YAML's core schema.
bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

struct ParserFree {
  void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};
struct DiagFree {
  void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};

// Errors are kept for the message instead of printed.
std::unique_ptr<fy_diag, DiagFree> make_diag() {
  fy_diag_cfg cfg;
  fy_diag_cfg_default(&cfg);
  cfg.fp = nullptr;
  cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  std::unique_ptr<fy_diag, DiagFree> diag(fy_diag_create(&cfg));
  if (diag) fy_diag_set_collect_errors(diag.get(), true);
  return diag;
}

// The parser's settings. YAML 1.2 unless the document names its version,
// the version the core's own decoder follows. Never JSON mode: the core reads
// JSON as YAML, and libfyaml's JSON mode reads some things otherwise.
// Repeated keys are the reader's to settle (the first counts), so the parser
// must not refuse them.
constexpr unsigned kParseFlags =
    FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE | FYPCF_ALLOW_DUPLICATE_KEYS;

// The parser's first error, with its line counted from 1.
std::string parse_error(fy_diag* diag) {
  void* at = nullptr;
  if (fy_diag_error* error = diag ? fy_diag_errors_iterate(diag, &at) : nullptr) {
    std::string message = error->msg ? error->msg : "invalid document";
    if (error->line > 0) return "line " + std::to_string(error->line) + ": " + message;
    return message;
  }
  return "invalid document";
}

// Where libfyaml would end its input without a word: the first NUL byte or
// byte that is not part of well-formed UTF-8; npos when there is none.
size_t first_unreadable_byte(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    unsigned char c = bytes[i];
    if (c >= 0x01 && c < 0x80) {
      ++i;
      continue;
    }
    if (c == 0) return i;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // no overlong forms
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return i;
    }
    if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

SyntaxError unreadable_byte(std::string_view text, size_t at) {
  size_t line = 1;
  for (size_t i = 0; i < at; ++i) line += text[i] == '\n';
  return SyntaxError("line " + std::to_string(line) + ": " +
                     (text[at] == '\0' ? "NUL character not allowed" : "invalid UTF-8"));
}

std::string_view token_text(fy_token* token) {
  if (!token) return {};
  size_t size = 0;
  const char* text = fy_token_get_text(token, &size);
  return text ? std::string_view(text, size) : std::string_view();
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
  if (depth > kMaxDepth || n->cut) fail("yaml: document nested too deeply");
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

void DocumentReader::read(std::string_view text) {
  parse(text);
  // After the syntax, as the core's decoder finds it.
  if (excessive_) {
    throw SyntaxError("document contains excessive aliasing (aliases expand to more than " +
                      std::to_string(kAliasValueLimit) + " values)");
  }
}

void DocumentReader::parse(std::string_view text) {
  std::unique_ptr<fy_diag, DiagFree> diag = make_diag();
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(kParseFlags);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserFree> parser(diag ? fy_parser_create(&cfg) : nullptr);
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    throw SyntaxError("cannot start the YAML parser");
  }
  // libfyaml takes such a byte for the end of the input. Past the first
  // document it does not matter; within it, it is an error.
  const size_t unreadable = first_unreadable_byte(text);
  bool ended = false;  // the first document ended where libfyaml stopped, or before
  auto event_free = [&](fy_event* event) { fy_parser_event_free(parser.get(), event); };
  int line = 0;  // of the last event with a place; empty nodes have none
  for (;;) {
    std::unique_ptr<fy_event, decltype(event_free)> event(fy_parser_parse(parser.get()),
                                                          event_free);
    if (!event) {
      if (ended) return;  // an error in a later document's directives
      if (fy_parser_get_stream_error(parser.get())) throw SyntaxError(parse_error(diag.get()));
      if (unreadable != std::string_view::npos) throw unreadable_byte(text, unreadable);
      return;
    }
    if (ended) {
      // Another document began, so the first ended before the byte.
      if (event->type == FYET_DOCUMENT_START) return;
      throw unreadable_byte(text, unreadable);
    }
    if (const fy_mark* mark = fy_event_start_mark(event.get())) line = mark->line;
    switch (event->type) {
      case FYET_SCALAR:
        on_scalar(line, token_text(event->scalar.anchor), token_text(event->scalar.value),
                  fy_token_scalar_style(event->scalar.value) == FYSS_PLAIN,
                  event->scalar.tag != nullptr);
        break;
      case FYET_ALIAS:
        on_alias(line, token_text(event->alias.anchor));
        break;
      case FYET_SEQUENCE_START:
        on_start(Value::Kind::Sequence, line, token_text(event->sequence_start.anchor));
        break;
      case FYET_MAPPING_START:
        on_start(Value::Kind::Map, line, token_text(event->mapping_start.anchor));
        break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        on_end();
        break;
      case FYET_DOCUMENT_END:
        // Only the first document counts; what follows is never read.
        if (unreadable == std::string_view::npos || !event->document_end.implicit) return;
        ended = true;
        break;
      default:
        break;
    }
  }
}

void DocumentReader::remember(std::string_view anchor, const ValuePtr& v) {
  if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), v);
}

void DocumentReader::remember_cut(std::string_view anchor) {
  if (anchor.empty()) return;
  if (!cut_) {
    // A map, so that merging it fails as nesting too, not as a wrong kind.
    cut_ = make_value(Value::Kind::Map, 0);
    cut_->cut = true;
  }
  remember(anchor, cut_);
}

// Nodes below the deepest level resolved plus one are never built: the node
// at that level already fails wherever resolving reaches it, so verdicts and
// their order stay those of the whole document, and no tree is deeper than
// the limit however deep the text nests.
bool DocumentReader::too_deep() const {
  return dropped_ > 0 || stack_.size() > kMaxDepth + 1;
}

void DocumentReader::on_scalar(int line, std::string_view anchor, std::string_view text, bool plain,
                               bool tagged) {
  if (too_deep()) {
    remember_cut(anchor);
    return;
  }
  ValuePtr v;
  if (plain && !tagged && is_null_text(text)) {
    v = make_value(Value::Kind::Null, line);
  } else {
    v = make_value(Value::Kind::Scalar, line);
    v->quoted = !plain;
    v->text = text;
  }
  remember(anchor, v);
  add(std::move(v));
}

void DocumentReader::on_alias(int line, std::string_view anchor) {
  auto found = anchors_.find(std::string(anchor));
  if (found == anchors_.end()) {
    throw SyntaxError("line " + std::to_string(line + 1) + ": unknown anchor '" +
                      std::string(anchor) + "' referenced");
  }
  if (too_deep()) return;
  ValuePtr v = found->second;
  alias_values_ += v->expanded;
  if (alias_values_ > kAliasValueLimit) excessive_ = true;
  if (v->open) cyclic_.push_back(v);
  add(std::move(v));
}

void DocumentReader::on_start(Value::Kind kind, int line, std::string_view anchor) {
  if (too_deep()) {
    ++dropped_;
    remember_cut(anchor);
    return;
  }
  if (anchor.empty()) {
    if (stack_.empty() && !root_ && kind == Value::Kind::Map) {
      root_ = make_value(kind, line);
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
  ValuePtr v = make_value(kind, line);
  v->open = true;
  remember(anchor, v);
  stack_.push_back(Frame{Role::Build, std::move(v)});
}

void DocumentReader::on_end() {
  if (dropped_ > 0) {
    --dropped_;
    return;
  }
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
    case Role::Build: {
      Value& collection = *parent.value;
      // A scalar key is no value of its own, as the helper counts.
      if (!collection.IsMap() || collection.items.size() % 2 == 1 || !v->IsScalar()) {
        collection.expanded = add_values(collection.expanded, v->expanded);
      }
      collection.items.push_back(std::move(v));
      return;
    }
    case Role::Root:
      if (root_->items.size() % 2 == 0) {
        // A key: only the first of several with one text counts.
        pending_first_ = v->IsScalar() && !is_merge_key(*v) && root_keys_.insert(v->text).second;
      }
      root_->items.push_back(std::move(v));
      return;
    case Role::Stream: {
      // The document fails as a whole; its items are not walked.
      if (excessive_) return;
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
