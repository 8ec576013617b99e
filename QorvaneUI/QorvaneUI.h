/* The UI module's C interface: the only way the main program reaches the
 * UI module. Every string a qor_ function returns is a new malloc'ed UTF-8
 * C string that the caller releases with qor_free; strings passed in are
 * read during the call only. Structured state comes back as JSON text.
 * Unless a function says otherwise it runs on the GUI thread only. Plain C,
 * so that it compiles as C as well as C++. */
#ifndef QORVANE_UI_H
#define QORVANE_UI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The callbacks the main program hands in; the module calls them on the GUI
 * thread. */
typedef void (*qor_callback)(void);
typedef void (*qor_bool_callback)(bool value);

/* Releases a string returned by the module; a null pointer does nothing. */
void qor_free(char* text);

/* Stores the main program's callbacks (any may be null) and wires the probes
 * and the upgrades to them: probes changed, upgrades changed, nodes saved
 * (after a save in the node manager or an apply in the chain window),
 * routing saving (true when a save starts, false when it ended), restart
 * for update (the installer runs; the application quits next). A second
 * call replaces them. */
void qor_ui_init(qor_callback probes_changed, qor_callback upgrades_changed,
                 qor_callback nodes_saved, qor_bool_callback routing_saving,
                 qor_callback restart_for_update);

/* Prepares the runtime folder from the bundle: 1 when files were installed,
 * 0 when everything was current or the bundle has no runtime folder, -1 on
 * failure with *error_out set to the message (written only then). */
int32_t qor_runtime_prepare(char** error_out);

/* Launch at login: "disabled", "enabled", "requiresApproval" or
 * "unavailable". Any thread. */
char* qor_login_state(void);

/* Turns launch at login on or off: the state reached, or null with
 * *error_out set to the message (written only then). Any thread. */
char* qor_login_set(bool enable, char** error_out);

/* Shows where launch at login is managed (the autostart folder). Any thread. */
void qor_login_open_settings(void);

/* An image made by the module, handed over as the platform's image object:
 * a qor_image is a QIcon (Qt Gui) behind an opaque pointer. C++ code turns
 * one into the other only with qor_image_icon and qor_icon_image below. */
typedef struct qor_image qor_image;

/* The status glyph of size points, open eyes when on. Returned once for the
 * caller, who releases it with qor_image_release. */
qor_image* qor_cat_glyph(double size, bool on);

/* Releases an image returned by the module; a null pointer does nothing. */
void qor_image_release(qor_image* image);

/* The node probes: automatic rounds every 3 minutes and one at once; stop
 * for good; one round now unless a round or a download test runs. */
void qor_probes_start(void);
void qor_probes_stop(void);
void qor_probes_detect(void);

/* The probes as a JSON object: "rows" (objects with "name", "title",
 * "indicator", "indicator_title", "speed" and, when measured, "delay" in
 * ms), "checking", "downloading", "chain_enabled", "interval_minutes". */
char* qor_probes_state(void);

/* A check of the application and the rule data when the 24-hour schedule
 * says one is due. */
void qor_upgrades_automatic_check(void);

/* The upgrades as a JSON object: "has_updates" and, when an application
 * update is known, "app_version". */
char* qor_upgrades_state(void);

/* Draws the upgrade center with demonstration rows (a running upgrade with
 * preview_progress, of the application with preview_application) into a PNG
 * file of 620 x 650 pixels, without showing it; its settings stay in memory.
 * 0 on success, 1 when the image or the file cannot be made. GUI thread, with
 * the application object made. */
int32_t qor_render_upgrade_center(const char* path, bool preview_progress,
                                  bool preview_application);

/* The Node Speed Test window, with that node selected when a name is given
 * (null: none). */
void qor_show_node_speed(const char* name);

/* The node management window; a new one selects the preferred node (null:
 * none), a visible one only comes to the front. */
void qor_show_node_manager(const char* preferred);

/* The Chain Proxy window; a visible one only comes to the front. */
void qor_show_chain(void);

/* The Routing Rules window: null when it is shown, else the message why the
 * rules could not be opened. */
char* qor_show_routing(void);

/* The Upgrade Center, with a first check while none has ever completed. */
void qor_show_upgrade_center(void);

/* Closes the Node Speed Test window and the Upgrade Center so that they are
 * made again in the language just chosen. */
void qor_reset_windows(void);

#ifdef __cplusplus
}

class QIcon;

/* The QIcon a qor_image is, and the qor_image a QIcon is handed over as: the
 * one cast between the two, for the module and its callers alike. */
inline QIcon* qor_image_icon(qor_image* image) {
  return reinterpret_cast<QIcon*>(image);
}
inline qor_image* qor_icon_image(QIcon* icon) {
  return reinterpret_cast<qor_image*>(icon);
}
#endif

#endif /* QORVANE_UI_H */
