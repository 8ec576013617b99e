// The status menu and its node submenu as PNG renders into renders/ of the
// build tree, in both languages: probe rows with their indicators and
// delays, a node name with "&", the chain mark and the current node.
#include <QAction>
#include <QMenu>

#include "QorvaneUI/Common/Window.h"
#include "shell_fixture.h"

namespace qorvane::app::testing {
namespace {

constexpr char kProbes[] =
    R"({"rows":[)"
    R"({"name":"HK 01","title":"HK 01","indicator":"good","indicator_title":"Available","speed":"12.50 MB/s","delay":42},)"
    R"({"name":"JP & US","title":"JP & US","indicator":"slow","indicator_title":"Slow","speed":"Not measured","delay":812},)"
    R"({"name":"SG","title":"SG","indicator":"failed","indicator_title":"Failed","speed":"Incomplete"},)"
    R"({"name":"TW","title":"TW","indicator":"testing","indicator_title":"Testing","speed":"Measuring…"}],)"
    R"("checking":false,"downloading":false,"chain_enabled":true,"interval_minutes":3})";

class StatusMenuRender : public Shell {
 protected:
  void render(QMenu* menu, const std::string& name) {
    ASSERT_NE(menu, nullptr);
    menu->ensurePolished();
    menu->resize(menu->sizeHint());
    std::string path = std::string(QORVANE_BINARY_DIR) + "/renders/status-menu/" + name + ".png";
    EXPECT_TRUE(ui::common::renderPng(menu, path)) << path;
  }
};

TEST_F(StatusMenuRender, MenuAndNodeSubmenuInBothLanguages) {
  fake_ui::script().probes = kProbes;
  for (const char* language : {"zh", "en"}) {
    appqt::user_defaults()->setValue("QorvaneLanguage", language);
    set_app_state(nullptr);
    start();
    const MenuView& view = *state().menu_view;
    render(view.menu(), std::string("menu-") + language);
    render(view.menuFor(*state().node_menu), std::string("nodes-") + language);
  }
}

}  // namespace
}  // namespace qorvane::app::testing
