// Every test program of the routing code runs with MIHOMO_HOME naming a
// fresh folder of its own, so nothing reaches the user's runtime directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/temp_dir.h"

namespace {

class RuntimeHome : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<qorvane::testing::TempDir>("runtime-home");
    ::setenv("MIHOMO_HOME", folder_->path().c_str(), 1);
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<qorvane::testing::TempDir> folder_;
};

[[maybe_unused]] ::testing::Environment* const kRuntimeHome =
    ::testing::AddGlobalTestEnvironment(new RuntimeHome);

}  // namespace
