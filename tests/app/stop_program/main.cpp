// The application as a user leaves it before it is stopped: the real main
// program with its launch options, which once the routing rules window shows
// unticks "Block common ads" there (an unsaved edit) and says "edited" on
// standard output. With QORVANE_STOP_BY=menu it then chooses Quit in the menu.
#include <QApplication>
#include <QCheckBox>
#include <QTimer>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/delegate.h"
#include "app/entry.h"
#include "app/status_menu.h"
#include "appcore/runtime_folder.h"

namespace {

QCheckBox* adsBox() {
  for (QWidget* widget : QApplication::allWidgets()) {
    auto* box = qobject_cast<QCheckBox*>(widget);
    if (box != nullptr && box->isVisible() &&
        (box->text() == QStringLiteral("Block common ads") ||
         box->text() == QStringLiteral("拦截常见广告")))
      return box;
  }
  return nullptr;
}

void editWhenShown() {
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setInterval(50);
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    QCheckBox* box = adsBox();
    if (box == nullptr) return;
    timer->stop();
    box->click();
    std::cout << "edited" << std::endl;
    const char* by = std::getenv("QORVANE_STOP_BY");
    if (by != nullptr && std::string(by) == "menu") {
      QTimer::singleShot(100, [] {
        if (auto controller = qorvane::app::controller_cell())
          controller->perform(qorvane::app::tag::quit);
      });
    }
  });
  timer->start();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(editWhenShown)

int main(int argc, char** argv) {
  qorvane::appcore::runtime_folder();
  std::vector<std::string> arguments(argv, argv + argc);
  return qorvane::app::run_application(argc, argv, arguments);
}
