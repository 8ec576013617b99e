/* The UI module's C interface seen from C: the header compiles on its own
 * and qor_free takes a null pointer or a malloc'ed string. */
#include <stdlib.h>
#include <string.h>

#include "QorvaneUI/QorvaneUI.h"

int main(void) {
  char* text = malloc(4);
  if (text == NULL) return 1;
  strcpy(text, "abc");
  qor_free(text);
  qor_free(NULL);
  return 0;
}
