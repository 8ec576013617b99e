// The widget tests' application object (the program's, when its main made
// one; else made here once, offscreen, and kept to the end of the process),
// a wait that keeps the event loop running, and the controls a screen reader
// would find unnamed.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextEdit>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qorvane::ui::testing {

inline QApplication& guiApplication() {
  // Programs with the GUI test main have theirs already.
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "qorvane_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* application = qApp != nullptr ? qApp : new QApplication(argc, argv);
  return *application;
}

// Handles events until done() holds; false after the limit.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The controls window shows (buttons, check boxes, pop-ups, text fields
// and editors, lists and tables, whatever else takes focus by Tab) that carry no name of their own:
// no accessible name, no label naming them (a buddy) and, for a button, no title (a pop-up needs
// the label). A pop-up's shown item or a field's text is its value, not a name. Each as its class
// and object name, for a failure message.
inline std::vector<std::string> unnamedControls(QWidget* window) {
  std::vector<std::string> unnamed;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(window)) continue;
    QWidget* parent = widget->parentWidget();
    // Qt's own parts of a control: a pop-up's field, a table's corner and
    // headers, a tab bar's scroll buttons.
    if (qobject_cast<QComboBox*>(parent) || qobject_cast<QAbstractItemView*>(parent) ||
        qobject_cast<QTabBar*>(parent) || qobject_cast<QHeaderView*>(widget))
      continue;
    auto* button = qobject_cast<QAbstractButton*>(widget);
    // Anything else the Tab key stops at is a control too (a tab bar, a scroll area).
    bool control = button || qobject_cast<QComboBox*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                   qobject_cast<QPlainTextEdit*>(widget) || qobject_cast<QTextEdit*>(widget) ||
                   qobject_cast<QAbstractItemView*>(widget) ||
                   (widget->focusPolicy() & Qt::TabFocus) != 0;
    if (!control) continue;
    // On Linux a pop-up's name is its shown item whatever its accessible
    // name says: only a label names it.
    if (!widget->accessibleName().isEmpty() && !qobject_cast<QComboBox*>(widget)) continue;
    if (button && !button->text().isEmpty()) continue;
    bool labelled = false;
    if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget)) {
      for (const auto& [other, relation] : accessible->relations(QAccessible::Label))
        if (other != nullptr && !other->text(QAccessible::Name).isEmpty()) labelled = true;
    }
    if (labelled) continue;
    unnamed.push_back(std::string(widget->metaObject()->className()) + " " +
                      widget->objectName().toStdString());
  }
  return unnamed;
}

}  // namespace qorvane::ui::testing
