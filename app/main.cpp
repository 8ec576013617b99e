// Qorvane, the tray application. The entry modes and the status item are
// built on top of this.
#include <QApplication>

#include "appcore/runtime_folder.h"

int main(int argc, char** argv) {
  // First, so that a relative MIHOMO_HOME is taken against the folder the
  // program started in.
  qorvane::appcore::runtime_folder();
  QApplication application(argc, argv);
  return 0;
}
