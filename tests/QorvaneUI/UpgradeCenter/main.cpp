// Tests of the updates model run with a Qt Core application object, a
// private settings file and a private state folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>

#include "support/temp_dir.h"
#include "upgrade_test_util.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qorvane::testing::TempDir private_home("qorvane-upgrade-tests");
  setenv("XDG_CONFIG_HOME", private_home.mkdir("config").c_str(), 1);
  setenv("XDG_STATE_HOME", private_home.mkdir("state").c_str(), 1);
  setenv("HOME", private_home.mkdir("home").c_str(), 1);
  QCoreApplication app(argc, argv);
  qorvane::testing::UseLanguage::set(qorvane::testing::Lang::en);
  return RUN_ALL_TESTS();
}
