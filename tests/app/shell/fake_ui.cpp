/*
 * Implements the UI module's C interface as a recorder. Each entry point appends its name, plus
 * its argument when it has one, to a shared call list and answers from the scriptable Script.
 * Returned strings are malloc'd copies tracked in a set until qor_free releases them, so tests can
 * count what was never freed. qor_ui_init keeps the callbacks so tests can fire them, and reset()
 * restores script, calls and callbacks between tests.
 */
#include "fake_ui.h"

#include <QIcon>
#include <cstdlib>
#include <cstring>
#include <set>

namespace qorvane::testing::fake_ui {

namespace {

// A function-local static is built on first use, so other static code can call it regardless of
// initialisation order.
std::set<char*>& handed_out() {
  static std::set<char*> strings;
  return strings;
}

// Copies by length, so embedded NUL bytes are copied too, then adds the terminator. The caller
// owns the copy, which stays counted until it comes back through qor_free.
char* give(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  handed_out().insert(copy);
  return copy;
}

void record(std::string call) {
  calls().push_back(std::move(call));
}

// A null pointer is logged as "null", which keeps it distinct from an empty string, logged as
// "()".
std::string shown(const char* text) {
  return text == nullptr ? "null" : std::string(text);
}

}  // namespace

Script& script() {
  static Script current;
  return current;
}

std::vector<std::string>& calls() {
  static std::vector<std::string> list;
  return list;
}

Callbacks& callbacks() {
  static Callbacks current;
  return current;
}

int outstanding_strings() {
  return static_cast<int>(handed_out().size());
}

void reset() {
  script() = Script();
  calls().clear();
  callbacks() = Callbacks();
}

// Drops the three state reads that every refresh and rebuild makes, so tests compare only the
// actions.
std::vector<std::string> actions() {
  std::vector<std::string> list;
  for (const std::string& call : calls())
    if (call != "qor_probes_state" && call != "qor_upgrades_state" && call != "qor_login_state")
      list.push_back(call);
  return list;
}

}  // namespace qorvane::testing::fake_ui

using namespace qorvane::testing::fake_ui;

extern "C" {

// Erasing before freeing keeps outstanding_strings in step. A null pointer is skipped for the set,
// and std::free(nullptr) does nothing.
void qor_free(char* text) {
  if (text != nullptr) handed_out().erase(text);
  std::free(text);
}

void qor_ui_init(qor_callback probes_changed, qor_callback upgrades_changed,
                 qor_callback nodes_saved, qor_bool_callback routing_saving,
                 qor_callback restart_for_update) {
  record("qor_ui_init");
  // Replaces the previous set, so only the last init's callbacks can be fired.
  callbacks() = {probes_changed, upgrades_changed, nodes_saved, routing_saving, restart_for_update};
}

int32_t qor_runtime_prepare(char** error_out) {
  record("qor_runtime_prepare");
  // Only the failure result -1 fills error_out.
  if (script().prepare == -1) *error_out = give(script().prepare_error);
  return script().prepare;
}

char* qor_login_state(void) {
  record("qor_login_state");
  return give(script().login);
}

char* qor_login_set(bool enable, char** error_out) {
  record(std::string("qor_login_set(") + (enable ? "true" : "false") + ")");
  (void)error_out;
  return give(script().login);
}

void qor_login_open_settings(void) {
  record("qor_login_open_settings");
}

qor_image* qor_cat_glyph(double size, bool on) {
  // The size is truncated to int for the log, so 18.0 shows as 18.
  record("qor_cat_glyph(" + std::to_string(static_cast<int>(size)) + (on ? ",on)" : ",off)"));
  // Each glyph is a fresh QIcon wrapped as a qor_image, which qor_image_release later deletes.
  return qor_icon_image(new QIcon());
}

void qor_image_release(qor_image* image) {
  delete qor_image_icon(image);
}

void qor_probes_start(void) {
  record("qor_probes_start");
}

void qor_probes_stop(void) {
  record("qor_probes_stop");
}

void qor_probes_detect(void) {
  record("qor_probes_detect");
}

char* qor_probes_state(void) {
  record("qor_probes_state");
  // null_probes lets a test make the state read return null instead of JSON.
  return script().null_probes ? nullptr : give(script().probes);
}

void qor_upgrades_automatic_check(void) {
  record("qor_upgrades_automatic_check");
}

char* qor_upgrades_state(void) {
  record("qor_upgrades_state");
  return give(script().upgrades);
}

void qor_show_node_speed(const char* name) {
  record("qor_show_node_speed(" + shown(name) + ")");
}

void qor_show_node_manager(const char* preferred) {
  record("qor_show_node_manager(" + shown(preferred) + ")");
}

void qor_show_chain(void) {
  record("qor_show_chain");
}

char* qor_show_routing(void) {
  record("qor_show_routing");
  // Null means routing opened. A text is an error that the caller shows and then frees.
  return script().routing_error ? give(*script().routing_error) : nullptr;
}

void qor_show_upgrade_center(void) {
  record("qor_show_upgrade_center");
}

void qor_reset_windows(void) {
  record("qor_reset_windows");
}

int32_t qor_render_upgrade_center(const char* path, bool preview_progress,
                                  bool preview_application) {
  record(std::string("qor_render_upgrade_center(") + shown(path) +
         (preview_progress ? ",progress" : "") + (preview_application ? ",application" : "") + ")");
  return 0;
}

}  // extern "C"
