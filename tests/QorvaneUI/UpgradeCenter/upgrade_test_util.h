// Shared pieces of the updates model's tests: the interface language, the
// wait on the Qt event loop, bundle copies and small scripts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "QorvaneUI/gui_test_util.h"
#include "QorvaneUI/ui_language.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::ui::testing {

using namespace std::chrono_literals;

using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;

inline std::string infoPlist(const std::string& version) {
  std::string value = version.empty() ? ""
                                      : "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
                                            version + "</string>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>Qorvane</string>\n" +
         value + "\t<key>LSUIElement</key>\n\t<true/>\n</dict>\n</plist>\n";
}

// A bundle at path (…/Qorvane.app) with a version (none when empty), an
// installer script and an executable.
inline void makeBundle(const std::string& path, const std::string& version,
                       const std::string& installer,
                       const std::string& executable = "#!/bin/sh\nexit 0\n") {
  qorvane::testing::write_file(path + "/Contents/Info.plist", infoPlist(version));
  if (!installer.empty())
    qorvane::testing::write_file(path + "/Contents/Resources/install.sh", installer, 0755);
  qorvane::testing::write_file(path + "/Contents/MacOS/Qorvane", executable, 0755);
}

// A shell body that records its pid and that of a descendant ignoring
// SIGTERM (a download that would go on), then waits for it.
inline std::string stubbornChildren(const std::string& pidFile) {
  return "echo $$ > " + pidFile + "\n(trap '' TERM; exec sleep 30) &\necho $! >> " + pidFile +
         "\nwait\n";
}

// Both processes that stubbornChildren recorded have ended within limit.
inline void expectBothGone(const std::string& pidFile, std::chrono::milliseconds limit) {
  auto text = qorvane::testing::read_file(pidFile);
  ASSERT_TRUE(text) << pidFile;
  std::istringstream lines(*text);
  pid_t child = 0, descendant = 0;
  lines >> child >> descendant;
  ASSERT_GT(child, 0);
  ASSERT_GT(descendant, 0);
  EXPECT_TRUE(qorvane::testing::wait_gone(child, limit));
  EXPECT_TRUE(qorvane::testing::wait_gone(descendant, limit));
}

}  // namespace qorvane::ui::testing
