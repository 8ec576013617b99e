// The node form: its rows, what each row edits inside a node, which rows
// apply to which protocol and transport, a row's text for a node, and the
// node the form's texts make. Plain functions on values; no state, no I/O.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qorvane::ui {

struct NodeFormField {
  // The control of a row and the value it stores.
  enum class Kind {
    choice,  // pop-up of exactly `items`; the selected item's text
    combo,   // editable combo box offering `items`; any text
    text,    // one-line field; the text
    number,  // one-line field; an integer when the text is one, else the text
    toggle,  // checkbox; true, or no key at all
  };

  std::vector<std::string> path;  // key path in the node; more than one key walks nested objects
  std::string title;              // the row's label in the language of the moment it was built
  Kind kind = Kind::text;
  std::vector<std::string> items;  // choice and combo only: the offered items, in order
  // The protocols (the node's "type") the row applies to; none: every protocol.
  std::optional<std::set<std::string>> types;
  // The transports (the node's "network") the row applies to; none: every transport.
  std::optional<std::set<std::string>> networks;

  // Same case and, for choice and combo, the same items in order.
  bool sameKind(const NodeFormField& other) const;
  // Whether the row applies; texts compare exactly.
  bool matches(std::string_view protocol, std::string_view network) const;
};

// A fresh table of the 19 rows, titles picked by L now.
std::vector<NodeFormField> nodeFormFields();

// The protocol pop-up's items: vless, vmess, trojan, ss, hysteria2, tuic, http, socks5.
const std::vector<std::string>& nodeProtocols();

// The node a new entry starts from: type vless, port 443, network tcp, tls and udp on.
const JsonValue& newNodeDefaults();

// The value at a key path; none for an empty path, a missing key or a step
// through a value that is not an object.
std::optional<JsonValue> valueAtPath(const std::vector<std::string>& path, const JsonValue& node);

// Sets (value) or removes (none) the key at path; objects on the way are
// created as needed, a non-object on the way is replaced, and an object left
// empty by a removal is removed too. node must be an object.
void setValueAtPath(const std::vector<std::string>& path, const std::optional<JsonValue>& value,
                    JsonValue& node);

// The text a row's control shows for a node: "true" or empty for a toggle;
// a number's decimal text; a text as itself; a boolean, list or object as
// compact JSON; empty for a missing key or null.
std::string fieldText(const JsonValue& node, const NodeFormField& field);

// The value a row's text stands for, trimmed; none removes the key.
std::optional<JsonValue> coerceFormText(std::string_view text, NodeFormField::Kind kind);

// The node the form's texts make. base is the node the form was last filled
// from; protocol the protocol pop-up's title; values the controls' texts by
// row index. Keys no row names are kept. For the eight form protocols every
// form key is removed and the rows that apply are written; for any other
// protocol only the rows that apply to it (name, server, port) are removed
// and written, so settings the form does not show survive.
JsonValue formNode(const JsonValue& base, const std::string& protocol,
                   const std::map<int, std::string>& values);

// A node as compact JSON with the keys sorted by bytes at every depth: the
// text the helper gets for a save and a conversion.
std::string nodeJsonText(const JsonValue& node);

// Which item of a pop-up shows a text.
struct PopUpChoice {
  int index = 0;        // the item to select
  bool append = false;  // add an item titled with the text at the end first; index is its place
};
// The item titled text, else a new one (the protocol pop-up).
PopUpChoice itemChoice(const std::vector<std::string>& items, const std::string& text);
// A row's pop-up: the first item for the empty text, else as itemChoice.
PopUpChoice popUpChoice(const std::vector<std::string>& items, const std::string& text);

}  // namespace qorvane::ui
