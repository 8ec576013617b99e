// The status menu and its node submenu as PNG renders into renders/ of the
// build tree, in both languages: probe rows with their indicators and
// delays, a node name with "&", the chain mark and the current node.
#include <QAction>
#include <QMenu>

#include "QorvaneUI/Common/Window.h"
#include "shell_fixture.h"
#include "support/render/renders.h"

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
  static QImage render(QMenu* menu, const std::string& name) {
    menu->ensurePolished();
    menu->resize(menu->sizeHint());
    return qorvane::testing::save_render(ui::common::renderImage(menu),
                                         "status-menu/" + name + ".png");
  }
  // The row of the item whose title starts with title.
  static QRect row(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions())
      if (action->text().startsWith(title)) return menu->actionGeometry(action);
    ADD_FAILURE() << "no item " << title.toStdString();
    return {};
  }
};

TEST_F(StatusMenuRender, MenuAndNodeSubmenuInBothLanguages) {
  using qorvane::testing::distinct_colours;
  using qorvane::testing::vivid_pixels;
  fake_ui::script().probes = kProbes;
  for (const char* language : {"zh", "en"}) {
    appqt::user_defaults()->setValue("QorvaneLanguage", language);
    qorvane::testing::RenderFont font(std::string(language) == "en");
    set_app_state(nullptr);
    start();
    const MenuView& view = *state().menu_view;
    QMenu* menu = view.menu();
    ASSERT_NE(menu, nullptr);
    QImage image = render(menu, std::string("menu-") + language);
    // The status line heads the menu.
    EXPECT_GT(distinct_colours(image, menu->actionGeometry(menu->actions().front())), 4)
        << language;
    QMenu* nodes = view.menuFor(*state().node_menu);
    ASSERT_NE(nodes, nullptr);
    image = render(nodes, std::string("nodes-") + language);
    // The probe rows carry their indicators in colour.
    for (const char* node : {"HK 01", "JP && US", "SG"})
      EXPECT_GT(vivid_pixels(image, row(nodes, node)), 10) << language << " " << node;
  }
}

}  // namespace
}  // namespace qorvane::app::testing
