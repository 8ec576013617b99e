/* The UI module's C interface: the only way the main program reaches the
 * UI module. Every string a qor_ function returns is a new malloc'ed UTF-8
 * C string that the caller releases with qor_free. Plain C, so that it
 * compiles as C as well as C++. */
#ifndef QORVANE_UI_H
#define QORVANE_UI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Releases a string returned by the module; a null pointer does nothing. */
void qor_free(char* text);

/* Prepares the runtime folder from the bundle: 1 when files were installed,
 * 0 when everything was current or the bundle has no runtime folder, -1 on
 * failure with *error_out set to the message (written only then). */
int32_t qor_runtime_prepare(char** error_out);

/* Launch at login: "disabled", "enabled", "requiresApproval" or "unavailable". */
char* qor_login_state(void);

/* Turns launch at login on or off: the state reached, or null with
 * *error_out set to the message (written only then). Any thread. */
char* qor_login_set(bool enable, char** error_out);

/* Shows where launch at login is managed (the autostart folder). */
void qor_login_open_settings(void);

/* An image made by the module; in C++ it is a QIcon. */
typedef struct qor_image qor_image;

/* The status glyph of size points, open eyes when on. Returned once for the
 * caller, who releases it with qor_image_release. GUI thread only. */
qor_image* qor_cat_glyph(double size, bool on);

/* Releases an image returned by the module; a null pointer does nothing. */
void qor_image_release(qor_image* image);

#ifdef __cplusplus
}
#endif

#endif /* QORVANE_UI_H */
