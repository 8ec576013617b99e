// The preview images in every state and both languages, written under
// renders/ of the build tree for a person to look at, and probed here: the
// PNG itself, the window colour, the active bar's accent and track at the
// bar's place, and the user's settings file left as it was; the window's
// states with one fact of each.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/UpgradeCenter/UpgradeCenterWindowController.h"
#include "appqt/user_defaults.h"
#include "desktop/AlertDialog.h"
#include "support/render/renders.h"
#include "support/temp_dir.h"
#include "upgrade_window_util.h"

namespace qorvane::ui {
namespace {

using C = UpgradeComponent;
using testing::Lang;
using testing::near;
using testing::trackOver;
using testing::UpgradeScene;
using testing::UseLanguage;

struct PreviewCase {
  const char* name;
  bool progress, application, knownTotal;
  std::optional<C> bar{};  // the row whose bar shows
};

const PreviewCase kPreviews[] = {
    {.name = "plain", .progress = false, .application = false, .knownTotal = true},
    {.name = "progress",
     .progress = true,
     .application = false,
     .knownTotal = true,
     .bar = C::geoip},
    {.name = "progress-application",
     .progress = true,
     .application = true,
     .knownTotal = true,
     .bar = C::application},
    {.name = "unknown-total", .progress = true, .application = true, .knownTotal = false},

};

// The bytes of the user's settings file; none while there is none.
std::optional<std::string> settingsFile() {
  return qorvane::testing::read_file(appqt::user_defaults()->fileName().toStdString());
}

// The bar of a row as the preview lays it out, in window coordinates.
QRect barPlace(const PreviewCase& k, C row) {
  UpgradeCenterWindowController controller(
      previewCoordinator(k.progress, k.application, k.knownTotal));
  common::renderImage(controller.window());  // lays it out
  UpgradeDownloadBar* bar = controller.rowView(row)->bar();
  return QRect(bar->mapTo(controller.window(), QPoint(0, 0)), bar->size());
}

TEST(UpgradeCenterPreview, EveryStateInBothLanguages) {
  testing::guiApplication();
  // Drawn into a folder of the test's own, then kept as renders.
  qorvane::testing::TempDir folder("qorvane-upgrade-preview");
  for (Lang lang : {Lang::en, Lang::zh}) {
    const char* language = qorvane::testing::code(lang);
    SCOPED_TRACE(language);
    UseLanguage use(lang);
    qorvane::testing::RenderFont font(lang == Lang::en);
    std::optional<std::string> before = settingsFile();
    for (const PreviewCase& k : kPreviews) {
      SCOPED_TRACE(k.name);
      std::string name = std::string("upgrade-center-") + language + "-" + k.name + ".png";
      std::string path = folder.file(name);
      if (k.knownTotal) {
        ASSERT_EQ(renderUpgradeCenterPreview(path, k.progress, k.application), 0);
      } else {
        // The unknown size is not one of the command line's previews.
        UpgradeCenterWindowController controller(
            previewCoordinator(k.progress, k.application, false));
        ASSERT_TRUE(qorvane::testing::write_png(common::renderImage(controller.window()), path));
      }
      std::string bytes = qorvane::testing::read_file(path).value_or("");
      ASSERT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
      QImage image(QString::fromStdString(path));
      ASSERT_EQ(image.size(), QSize(620, 650));
      qorvane::testing::save_render(image, name);
      QColor window = QApplication::palette().color(QPalette::Window);
      EXPECT_TRUE(near(image.pixelColor(1, 1), window));
      EXPECT_TRUE(near(image.pixelColor(618, 648), window));
      for (C row : kUpgradeComponents) {
        QRect bar = barPlace(k, row);
        QColor inside = image.pixelColor(bar.x() + 4, bar.center().y());
        if (k.bar == row) {
          // Accent inside the filled part, the track past its fraction.
          EXPECT_TRUE(near(inside, common::colour(ColourRole::accent)))
              << inside.name().toStdString();
          QColor past = image.pixelColor(bar.right() - 4, bar.center().y());
          EXPECT_FALSE(near(past, common::colour(ColourRole::accent)));
          EXPECT_TRUE(near(past, trackOver(window))) << past.name().toStdString();
        } else {
          EXPECT_FALSE(near(inside, common::colour(ColourRole::accent)));
        }
      }
    }
    // The preview keeps its settings in memory.
    EXPECT_EQ(settingsFile(), before);
  }
}

TEST(UpgradeCenterPreview, AFolderThatIsMissingFails) {
  testing::guiApplication();
  UpgradeScene scene;
  std::string missing = scene.dir.file("missing/preview.png");
  EXPECT_EQ(renderUpgradeCenterPreview(missing, false, false), 1);
  EXPECT_FALSE(qorvane::testing::read_file(missing).has_value());
  // A folder where the file should go.
  std::string folder = scene.dir.mkdir("taken.png");
  EXPECT_EQ(renderUpgradeCenterPreview(folder, true, true), 1);
}

TEST(UpgradeCenterPreview, WindowStatesForReview) {
  for (Lang lang : {Lang::en, Lang::zh}) {
    const char* language = qorvane::testing::code(lang);
    SCOPED_TRACE(language);
    UseLanguage use(lang);
    qorvane::testing::RenderFont font(lang == Lang::en);
    UpgradeScene scene;
    // All three installed, as the check's answer has it: geoip.dat has an
    // update, the other two are up to date (a missing one would be offered).
    for (const char* file : {"geoip.dat", "geosite.dat", "country.mmdb"}) {
      std::string path = qorvane::testing::write_file(scene.runtime + "/" + file, "data");
      testing::setModified(path, 1797235200);
    }
    scene.gate->close();
    auto c = scene.make();
    UpgradeCenterWindowController controller(c);
    c->onChange = [&controller] { controller.render(); };
    std::string prefix = std::string("upgrade-center-") + language + "-window-";
    auto render = [&](QWidget* window, const std::string& name) {
      return qorvane::testing::save_render(common::renderImage(window), prefix + name + ".png");
    };
    render(controller.window(), "fresh");
    EXPECT_TRUE(controller.checkButton()->isEnabled());
    std::string never = controller.lastChecked()->text().toStdString();
    c->check();
    render(controller.window(), "checking");
    EXPECT_FALSE(controller.checkButton()->isEnabled());
    scene.gate->open();
    ASSERT_TRUE(testing::waitFor([&] { return UpgradeScene::idle(*c); }));
    render(controller.window(), "checked");
    EXPECT_TRUE(controller.checkButton()->isEnabled());
    for (C row : {C::geosite, C::mmdb})
      EXPECT_NE(controller.rowView(row)->detail()->text(),
                lang == Lang::en ? "Not installed" : "尚未安装")
          << "an up-to-date row is installed";
    EXPECT_NE(controller.lastChecked()->text().toStdString(), never);
    c->onChange = nullptr;
    // The question before the application upgrade, as its sheet shows it.
    std::optional<UpgradeConfirmation> question = upgradeConfirmation(*c, C::application);
    ASSERT_TRUE(question);
    desktop::AlertDialog sheet(upgradeAlert(*question, controller.window()), controller.window());
    QImage image = render(&sheet, "confirm");
    ASSERT_NE(sheet.button(1), nullptr);
    EXPECT_GT(qorvane::testing::distinct_colours(
                  image, qorvane::testing::area_in(sheet.button(0), &sheet)),
              4);
  }
}

}  // namespace
}  // namespace qorvane::ui
