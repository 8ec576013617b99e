#include <cstdlib>

#include "QorvaneUI/QorvaneUI.h"

extern "C" void qor_free(char* text) {
  std::free(text);
}
