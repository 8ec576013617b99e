/* The UI module's C interface seen from C: the header compiles on its own,
 * every function links, and the release functions take a null pointer. */
#include <stdlib.h>
#include <string.h>

#include "QorvaneUI/QorvaneUI.h"

int main(void) {
  /* Linked, not called: they touch the user's runtime folder and settings. */
  int32_t (*prepare)(char**) = qor_runtime_prepare;
  char* (*login_state)(void) = qor_login_state;
  char* (*login_set)(bool, char**) = qor_login_set;
  void (*open_settings)(void) = qor_login_open_settings;
  qor_image* (*glyph)(double, bool) = qor_cat_glyph;
  int32_t (*render)(const char*, bool, bool) = qor_render_upgrade_center;
  if (prepare == NULL || login_state == NULL || login_set == NULL || open_settings == NULL ||
      glyph == NULL || render == NULL)
    return 1;

  char* text = malloc(4);
  if (text == NULL) return 1;
  strcpy(text, "abc");
  qor_free(text);
  qor_free(NULL);
  qor_image_release(NULL);
  return 0;
}
