/*
 * Turns the node window's user actions into helper jobs and applies each reply to a
 * NodeManagerView. Each action follows the same path: it marks the view busy, calls run with the
 * job's words, optional input text, time limit and quality, and passes a callback. That callback
 * clears busy and then either updates the picker, form and source text or shows the reply's error.
 * Between callbacks the logic keeps a name-to-origin map, the picker's names in order, a one-shot
 * preferred name and formBase_, the node last put in the form, which formNodeJson builds on. A
 * successful save or delete reloads the list and reports whether the change applied at once.
 */
#include "QorvaneUI/NodeManagerWindow/NodeManagerLogic.h"

#include <utility>

#include "QorvaneUI/NodeManagerWindow/NodeForm.h"
#include "QorvaneUI/NodeManagerWindow/NodeLinkCheck.h"
#include "QorvaneUI/Shell/AppLanguage.h"
#include "desktop/AlertPresenter.h"

namespace qorvane::ui {

namespace {

constexpr double kReadLimit = 10;    // lists, reads and conversions
constexpr double kChangeLimit = 60;  // saves and deletes: the core checks and reloads

// The string under key, or null when there is no reply object or no string there; callers then
// fall back to a default text.
const std::string* stringAt(const std::optional<JsonValue>& object, const char* key) {
  return object ? object->get_string(key) : nullptr;
}

// The object under key when the reply has one there.
const JsonValue* objectAt(const std::optional<JsonValue>& object, const char* key) {
  const JsonValue* value = object ? object->get(key) : nullptr;
  // A key holding a non-object gives null too, so callers treat a malformed node the same as a
  // missing one.
  return value != nullptr && value->is_object() ? value : nullptr;
}

}  // namespace

std::string withAppliedSuffix(const std::optional<JsonValue>& object, const std::string& message) {
  const JsonValue* applied = object ? object->get("applied") : nullptr;
  // Only a boolean true counts as applied; a missing key, a non-boolean value or a reply with no
  // object all give the next-start suffix.
  if (applied != nullptr && applied->is_bool() && applied->as_bool())
    return message + L("已即时生效，新连接使用更新后的节点。",
                       " Applied; new connections use the updated nodes.");
  return message + L("下次启动代理时生效。", " Takes effect next time the proxy starts.");
}

std::string originText(const std::optional<std::string>& origin) {
  if (!origin)
    return L("新节点保存后加入「选择节点」列表。",
             "A new node joins the Select Node list once saved.");
  if (*origin == "subscription")
    return L(
        "来自订阅。保存后作为自定义版本覆盖订阅中的同名节点。",
        "From the subscription. Saving keeps your edited version in place of the subscription's.");
  if (*origin == "edited")
    return L("订阅节点（已编辑）。可恢复为订阅版本。",
             "Subscription node (edited). Can be restored to the subscription version.");
  if (*origin == "added") return L("手工添加的节点。", "Manually added node.");
  // An origin word not listed above gives an empty origin line.
  return "";
}

// view_ is bound once from services.view here, so that pointer must be non-null. preferred is held
// until the first usable node list consumes it.
NodeManagerLogic::NodeManagerLogic(Services services, std::optional<std::string> preferred)
    : services_(std::move(services)), view_(*services_.view), preferred_(std::move(preferred)) {}

void NodeManagerLogic::run(NodeManagerJob job, std::function<void(const NodeManagerReply&)> done) {
  services_.startJob(std::move(job),
                     [done = std::move(done)](NodeManagerReply reply) { done(reply); });
}

void NodeManagerLogic::fillForm(const JsonValue& node) {
  // formBase_ keeps the node as given, and formNodeJson later hands it to formNode together with
  // the controls' texts. A non-object is replaced by an empty object.
  formBase_ = node.is_object() ? node : JsonValue::object();
  view_.fillForm(formBase_);
}

void NodeManagerLogic::showFailure(const NodeManagerReply& reply, const std::string& fallback) {
  const std::string* error = stringAt(reply.object, "error");
  // The helper's own error text wins over the caller's fallback.
  view_.setStatus(error != nullptr ? *error : fallback, StatusTone::failure);
}

std::string NodeManagerLogic::formNodeJson() const {
  // With nothing selected in the protocol pop-up, vless is assumed.
  std::string protocol = view_.selectedProtocol().value_or("vless");
  return nodeJsonText(formNode(formBase_, protocol, view_.formValues()));
}

// ---- node list ----

void NodeManagerLogic::start() {
  // Nothing is picked until a list arrives, and a failed list picks nothing:
  // no node to delete until pick says there is one.
  view_.setRemoveButton(L("删除节点", "Delete Node"), false);
  reloadNodes(std::nullopt, std::nullopt);
}

void NodeManagerLogic::reloadNodes(const std::optional<std::string>& select,
                                   const std::optional<std::string>& message) {
  view_.setBusy(true);
  // select and message ride along in the callback, so the reply can reselect a node and show a
  // success line.
  run({{"status"}, std::nullopt, kReadLimit, JobQuality::utility},
      [this, select, message](const NodeManagerReply& reply) {
        nodesLoaded(reply, select, message);
      });
}

void NodeManagerLogic::nodesLoaded(const NodeManagerReply& reply,
                                   const std::optional<std::string>& select,
                                   const std::optional<std::string>& message) {
  view_.setBusy(false);
  // The list is usable only when the reply is ok, nodes is an array and every entry is an object;
  // one bad entry rejects the whole list.
  const JsonValue* nodes = reply.ok && reply.object ? reply.object->get("nodes") : nullptr;
  bool usable = nodes != nullptr && nodes->is_array();
  if (usable)
    for (const JsonValue& entry : nodes->as_array()) usable = usable && entry.is_object();
  if (!usable) {
    // The picker, the origins, the pending preferred name and the form stay.
    showFailure(reply, L("无法读取节点。", "Could not read nodes."));
    return;
  }

  origins_.clear();
  origins_.reserve(nodes->size());
  pickerNames_.clear();
  pickerNames_.reserve(nodes->size());
  // Entries without a string name are skipped, so they appear neither in the picker nor in
  // origins_. A duplicate name gets two picker rows and the later entry's origin.
  for (const JsonValue& entry : nodes->as_array()) {
    const std::string* name = entry.get_string("name");
    if (name == nullptr) continue;
    if (const std::string* origin = entry.get_string("origin"))
      origins_.insert_or_assign(*name, *origin);
    else
      origins_.erase(*name);
    pickerNames_.push_back(*name);
  }
  view_.setPickerItems(L("＋ 新建节点", "+ New Node"), pickerNames_);

  // An explicit select wins over preferred_. preferred_ is cleared either way, so the
  // constructor's name is tried only on the first usable list.
  std::optional<std::string> target = select ? select : preferred_;
  preferred_.reset();
  int index = 0;
  if (target) {
    for (size_t i = 0; i < pickerNames_.size(); ++i) {
      if (pickerNames_[i] == *target) {
        // +2 skips the new-node item and the separator: the third name (i = 2) sits at picker
        // index 4. A name not found leaves index 0, the new-node item.
        index = static_cast<int>(i) + 2;
        break;
      }
    }
  }
  view_.selectPickerIndex(index);
  // The picker was set with signals blocked, so pick is called here to refresh the origin line,
  // the remove button and the form.
  pick();

  // A message replaces any status pick left. The empty-list hint counts every entry, nameless ones
  // included.
  if (message)
    view_.setStatus(*message, StatusTone::success);
  else if (nodes->size() == 0)
    view_.setStatus(L("还没有节点，可填写表单或粘贴节点链接新建。",
                      "No nodes yet. Fill in the form or paste a node link to add one."),
                    StatusTone::progress);
  else
    view_.setStatus("", StatusTone::progress);
}

// ---- picking a node ----

void NodeManagerLogic::pick() {
  std::optional<std::string> name = view_.selectedNodeName();
  std::optional<std::string> origin;
  if (name) {
    auto it = origins_.find(*name);
    if (it != origins_.end()) origin = it->second;
  }
  view_.setOriginText(originText(origin));
  // Remove shows for added and edited nodes only; it stays hidden for the new-node item, for
  // subscription nodes and for names with no origin.
  bool edited = origin == "edited";
  view_.setRemoveButton(
      edited ? L("恢复订阅版本", "Restore Subscription Version") : L("删除节点", "Delete Node"),
      origin.has_value() && *origin != "subscription");

  if (!name) {
    fillForm(newNodeDefaults());
    view_.setSourceText("");
    view_.focusEditor();
    return;
  }
  // Unsaved edits of the previous node are dropped without a question.
  view_.setSourceText("");
  // The form is emptied while the get job runs, so a failed read leaves an empty form rather than
  // the previous node's values.
  fillForm(JsonValue::object());
  std::string requested = *name;
  run({{"get", "--name", requested}, std::nullopt, kReadLimit, JobQuality::utility},
      [this, requested](const NodeManagerReply& reply) { nodeLoaded(reply, requested); });
}

void NodeManagerLogic::nodeLoaded(const NodeManagerReply& reply, const std::string& requested) {
  // The user picked another item while the helper read this one.
  if (view_.selectedNodeName() != requested) return;
  const JsonValue* node = reply.ok ? objectAt(reply.object, "node") : nullptr;
  if (node == nullptr) {
    showFailure(reply, L("无法读取节点。", "Could not read the node."));
    return;
  }
  fillForm(*node);
  const std::string* config = stringAt(reply.object, "config");
  view_.setSourceText(config != nullptr ? *config : "");
}

// ---- form and source ----

void NodeManagerLogic::switchMode() {
  // modeSegment already shows the segment the user clicked: 0 means leaving Source, so the source
  // text is parsed; 1 means the form's JSON is turned into source text.
  bool toForm = view_.modeSegment() == 0;
  std::string input = toForm ? view_.sourceText() : formNodeJson();
  view_.setBusy(true);
  run({{"parse"}, std::move(input), kReadLimit, JobQuality::userInitiated},
      [this, toForm](const NodeManagerReply& reply) { modeConverted(reply, toForm); });
}

void NodeManagerLogic::modeConverted(const NodeManagerReply& reply, bool toForm) {
  view_.setBusy(false);
  const JsonValue* node = reply.ok ? objectAt(reply.object, "node") : nullptr;
  if (node == nullptr) {
    // The editor on screen and the stored mode never changed.
    view_.setModeSegment(toForm ? 1 : 0);
    showFailure(reply, L("无法转换节点配置。", "Could not convert the node config."));
    return;
  }
  if (toForm) {
    // An empty node object gives the new-node defaults instead of a blank form.
    fillForm(node->size() == 0 ? newNodeDefaults() : *node);
  } else {
    const std::string* config = stringAt(reply.object, "config");
    view_.setSourceText(config != nullptr ? *config : "");
  }
  view_.setStatus("", StatusTone::progress);
  // The editor is switched and the mode stored only after the conversion succeeded.
  view_.applyMode();
}

// ---- save and delete ----

void NodeManagerLogic::apply() {
  std::string oldName = view_.selectedNodeName().value_or("");
  // What is saved is what the visible editor holds: the source text in Source mode, else the form
  // rebuilt as JSON.
  std::string text = view_.modeSegment() == 1 ? view_.sourceText() : formNodeJson();
  view_.setBusy(true);
  view_.setStatus(L("正在校验并应用节点…", "Checking and applying the node…"),
                  StatusTone::progress);
  // "--name" always goes with its value: the empty name marks a new node.
  run({{"save", "--name", oldName}, std::move(text), kChangeLimit, JobQuality::userInitiated},
      [this](const NodeManagerReply& reply) { nodeSaved(reply); });
}

void NodeManagerLogic::nodeSaved(const NodeManagerReply& reply) {
  view_.setBusy(false);
  const std::string* name = reply.ok ? stringAt(reply.object, "name") : nullptr;
  if (name == nullptr) {
    // The user's input stays in the form or the source text.
    showFailure(reply, L("保存失败，请检查节点配置。", "Save failed. Check the node config."));
    return;
  }
  // The name the helper stored is reselected, which may differ from the old name after a rename.
  std::string saved = *name;
  if (onSaved) onSaved();
  reloadNodes(saved, withAppliedSuffix(reply.object, L("已保存。", "Saved.")));
}

void NodeManagerLogic::deleteNode() {
  std::optional<std::string> name = view_.selectedNodeName();
  // The new-node item has nothing to delete.
  if (!name) return;
  auto it = origins_.find(*name);
  // Edited nodes go through the same delete job, which restores their subscription version.
  bool edited = it != origins_.end() && it->second == "edited";
  std::string question = edited ? L("恢复「" + *name + "」的订阅版本？",
                                    "Restore the subscription version of “" + *name + "”?")
                                : L("删除节点「" + *name + "」？", "Delete node “" + *name + "”?");
  desktop::Alert alert;
  alert.message = question;
  alert.buttons = {edited ? L("恢复", "Restore") : L("删除", "Delete"), L("取消", "Cancel")};
  alert.cancelButton = 1;
  // Only the first button goes on.
  if (services_.alerts->run(alert).button != 0) return;
  view_.setBusy(true);
  std::string target = *name;
  run({{"delete", "--name", target}, std::nullopt, kChangeLimit, JobQuality::userInitiated},
      [this, target, edited](const NodeManagerReply& reply) {
        nodeDeleted(reply, target, edited);
      });
}

void NodeManagerLogic::nodeDeleted(const NodeManagerReply& reply, const std::string& name,
                                   bool edited) {
  view_.setBusy(false);
  // Only reply.ok decides success here; no field of the reply object is required.
  if (!reply.ok) {
    showFailure(reply, L("操作失败。", "The operation failed."));
    return;
  }
  if (onSaved) onSaved();
  if (edited)
    // The node stays, now in its subscription version.
    reloadNodes(name, withAppliedSuffix(reply.object, L("已恢复订阅版本。",
                                                        "Restored the subscription version.")));
  else
    reloadNodes(std::nullopt, withAppliedSuffix(reply.object, L("已删除。", "Deleted.")));
}

// ---- imports ----

void NodeManagerLogic::importLink() {
  desktop::AlertField field;
  field.placeholder = "vless://…";
  field.width = 420;
  if (std::optional<std::string> clipboard = services_.alerts->clipboardText()) {
    // The field is pre-filled only when the clipboard checks as a node link; a subscription URL or
    // other text leaves it empty.
    NodeLinkCheck found = NodeLinkCheck::check({*clipboard});
    if (found.kind == NodeLinkCheck::Kind::link) field.text = found.link;  // the link alone
  }
  desktop::Alert alert;
  alert.message = L("从链接添加节点", "Add Node from Link");
  alert.informative = L("粘贴 vless:// vmess:// ss:// trojan:// 分享链接。",
                        "Paste a vless:// vmess:// ss:// trojan:// share link.");
  alert.buttons = {L("导入", "Import"), L("取消", "Cancel")};
  alert.cancelButton = 1;
  alert.field = field;
  desktop::AlertResponse response = services_.alerts->run(alert);
  if (response.button != 0) return;
  // The typed text goes through the same check as QR texts, so a subscription URL is refused there
  // too.
  importNodeText({response.fieldText}, L("链接", "link"));
}

void NodeManagerLogic::importQRCode() {
  std::optional<std::string> path = services_.alerts->chooseImage(
      L("选择包含节点二维码的图片", "Choose an image containing a node QR code"));
  if (!path) return;
  std::vector<std::string> messages = services_.readQrCodes(*path);
  // readQrCodes returns no texts when the image holds no readable code.
  if (messages.empty()) {
    view_.setStatus(L("图片中未识别到二维码，请换一张更清晰的图片。",
                      "No QR code found in the image. Try a clearer image."),
                    StatusTone::failure);
    return;
  }
  importNodeText(messages, L("二维码", "QR code"));
}

void NodeManagerLogic::importNodeText(const std::vector<std::string>& texts,
                                      const std::string& sourceLabel) {
  // check looks over all the texts at once; only the link case goes on.
  NodeLinkCheck found = NodeLinkCheck::check(texts);
  switch (found.kind) {
    case NodeLinkCheck::Kind::subscription:
      view_.setStatus(
          L("这是订阅地址，请在「节点与订阅 → 修改订阅地址」中使用。",
            "This is a subscription URL. Use it in Nodes & Subscription → Edit Subscription URL."),
          StatusTone::failure);
      return;
    case NodeLinkCheck::Kind::unsupported:
      view_.setStatus(L("未找到支持的节点链接（vless/vmess/ss/trojan）。",
                        "No supported node link found (vless/vmess/ss/trojan)."),
                      StatusTone::failure);
      return;
    case NodeLinkCheck::Kind::link:
      break;
  }
  view_.setBusy(true);
  std::string link = found.link;
  // The extracted link is parsed by the helper, not saved yet.
  run({{"parse"}, link, kReadLimit, JobQuality::userInitiated},
      [this, link, sourceLabel](const NodeManagerReply& reply) {
        linkParsed(reply, link, sourceLabel);
      });
}

void NodeManagerLogic::linkParsed(const NodeManagerReply& reply, const std::string& link,
                                  const std::string& sourceLabel) {
  view_.setBusy(false);
  const JsonValue* node = reply.ok ? objectAt(reply.object, "node") : nullptr;
  // An empty node counts as failure here, unlike in modeConverted.
  if (node == nullptr || node->size() == 0) {
    showFailure(reply, L("无法解析节点链接。", "Could not parse the node link."));
    return;
  }
  // A new node, not saved yet: Save & Apply stores it.
  view_.selectPickerIndex(0);
  pick();
  JsonValue parsed = *node;
  fillForm(parsed);
  const std::string* config = stringAt(reply.object, "config");
  // Without a config in the reply the raw link is shown as the source.
  view_.setSourceText(config != nullptr ? *config : link);
  const std::string* nodeName = parsed.get_string("name");
  // A parsed node with no name gives an empty name in the status line.
  std::string name = nodeName != nullptr ? *nodeName : "";
  view_.setStatus(L("已从" + sourceLabel + "读取节点「" + name + "」，检查后点击「保存并应用」。",
                    "Read node “" + name + "” from the " + sourceLabel +
                        ". Review it, then click Save & Apply."),
                  StatusTone::pending);
}

}  // namespace qorvane::ui
