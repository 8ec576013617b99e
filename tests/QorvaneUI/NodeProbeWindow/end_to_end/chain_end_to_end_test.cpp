// The Chain Proxy window over the built helper's chain command and the
// stand-in core: enable then disable with the core stopped and running.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "QorvaneUI/gui_test_util.h"
#include "../probe_test_util.h"
#include "QorvaneUI/NodeProbeWindow/ChainWindowController.h"
#include "helper/runtime_home.h"

namespace qorvane::ui {
namespace {

using testing::Lang;
using testing::UseLanguage;

// Returns the status label's current text as a std::string, so it can be compared with expected
// texts and streamed into assertion messages.
std::string status(const ChainWindowController& chain) {
  return chain.status()->text().toStdString();
}

// Presses "Save & Apply" and waits for the helper's answer.
void apply(ChainWindowController& chain) {
  // The click must disable "Save & Apply" at once, which shows a helper run started; the button
  // coming back enabled is what marks the answer. A failed ASSERT here returns only from apply, so
  // the caller's later checks still run.
  chain.save()->click();
  ASSERT_FALSE(chain.save()->isEnabled());
  ASSERT_TRUE(testing::waitFor([&] { return chain.save()->isEnabled(); }, std::chrono::seconds(90)))
      << status(chain);
}

TEST(ChainEndToEnd, EnableThenDisableGivesTheConfigBack) {
  testing::guiApplication();
  UseLanguage language(Lang::en);
  // The whole scenario runs twice, and each pass builds its own RuntimeHome, so the running pass
  // starts from an untouched config.yaml.
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "core running" : "core stopped");
    qorvane::testing::RuntimeHome rt;
    if (running) rt.start_core();
    // Kept so the disable step can be compared byte for byte with the config before any chain
    // change.
    const std::string config = qorvane::testing::read_file(rt.path("config.yaml")).value();
    const char* done = running ? "Saved and applied. New connections use the updated chain."
                               : "Saved. Takes effect next time the proxy starts.";

    auto chain = ChainWindowController::create(rt.home);
    int saved = 0;
    chain->onSaved = [&] { ++saved; };
    // The entry list filling up marks the end of the window's first load.
    ASSERT_TRUE(testing::waitFor([&] { return chain->entry()->count() > 0; })) << status(*chain);
    EXPECT_EQ(chain->entry()->count(), 3) << "the direct node is not offered";
    EXPECT_EQ(chain->exit()->currentText(), "b");
    EXPECT_EQ(status(*chain), "Chain proxy is off. Choose an entry and exit node, then save.");

    chain->exit()->setCurrentText("c");
    // Exit "c" with entry left at its default must differ, so this save is accepted.
    chain->enabled()->setChecked(true);
    apply(*chain);
    EXPECT_EQ(status(*chain), done);
    EXPECT_EQ(saved, 1);
    std::string on = qorvane::testing::read_file(rt.path("config.yaml")).value();
    EXPECT_NE(on.find("ZOMRA_CHAIN_EXIT"), std::string::npos) << on;
    if (running) {
      // With the core running, the group choice switches to the chain group at once; when stopped,
      // only the file changes.
      EXPECT_EQ(rt.group_choice(), "ZOMRA_CHAIN_EXIT");
    }

    // A new window reads the chain back.
    auto again = ChainWindowController::create(rt.home);
    ASSERT_TRUE(testing::waitFor([&] { return again->entry()->count() > 0; }));
    EXPECT_EQ(status(*again), "Chain proxy is on.");
    // The entry was never touched, so "a" shows the default entry was saved as well.
    EXPECT_EQ(again->entry()->currentText(), "a");
    EXPECT_EQ(again->exit()->currentText(), "c");

    chain->enabled()->setChecked(false);
    apply(*chain);
    EXPECT_EQ(status(*chain), done);
    EXPECT_EQ(saved, 2);
    EXPECT_EQ(qorvane::testing::read_file(rt.path("config.yaml")).value(), config)
        << "config.yaml is back byte for byte";
    if (running) {
      EXPECT_NE(rt.group_choice(), "ZOMRA_CHAIN_EXIT");
    }

    // A refused change runs nothing and calls nothing.
    chain->enabled()->setChecked(true);
    // Entry and exit are both "a" now, so the save is refused before any helper run: the status is
    // set during the click itself, with no wait, and onSaved does not fire.
    chain->exit()->setCurrentText("a");
    chain->save()->click();
    EXPECT_EQ(status(*chain), "Choose different entry and exit nodes.");
    EXPECT_EQ(saved, 2);
  }
}

}  // namespace
}  // namespace qorvane::ui
