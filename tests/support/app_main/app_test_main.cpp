// main() of the application test programs: every run gets its own
// XDG_CONFIG_HOME, HOME and MIHOMO_HOME under one temporary folder, the
// offscreen Qt platform, Chinese as the system language and no
// QORVANE_LANG, set before any test reads them. Built a second time with
// QORVANE_GUI_TEST_MAIN for the tests of widgets, images and the event
// loop, which also get a QApplication.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#ifdef QORVANE_GUI_TEST_MAIN
#include <QApplication>
#endif

#include "support/temp_dir.h"

// Fontconfig keeps pattern caches it never frees; they are not ours to leak.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  qorvane::testing::TempDir root("qorvane-app-test");
  std::string runtime = root.mkdir("home/.config/mihomo");
  ::setenv("XDG_CONFIG_HOME", root.mkdir("config").c_str(), 1);
  ::setenv("HOME", root.file("home").c_str(), 1);
  ::setenv("MIHOMO_HOME", runtime.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("QORVANE_LANG");
  // The system's language is Chinese, so a user default of "en" shows.
  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  ::unsetenv("LANGUAGE");
  ::testing::InitGoogleTest(&argc, argv);
#ifdef QORVANE_GUI_TEST_MAIN
  QApplication application(argc, argv);
#endif
  return RUN_ALL_TESTS();
}
