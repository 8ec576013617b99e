// The one application object of this test program, made on first use and
// kept to the end (offscreen, from the test main's environment).
#pragma once

#include <QApplication>

namespace qorvane::ui::fakes {

inline QApplication& testApp() {
  static int argc = 1;
  static char name[] = "node_manager_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace qorvane::ui::fakes
