/*
 * Tests the Qt alert dialog and the two alert presenters: the dialog-based one, which runs alerts
 * modally or as window sheets and also reads the clipboard and opens a file chooser, and the
 * scripted test presenter, which answers from a queue and records what it was asked. The helpers
 * build sample alerts in English or Chinese, with a button list, an optional cancel index and an
 * optional text field. Most tests queue a zero-delay timer before calling exec() or run(), so the
 * timer's clicks and key presses happen inside the dialog's own modal loop. The tests then check
 * the returned AlertResponse, which holds the button index and the field text. The render tests
 * save images and count colours inside widget areas to show that content was drawn.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>
#include <optional>

#include "QorvaneUI/Common/Window.h"
#include "desktop/AlertDialog.h"
#include "desktop/testing/RecordingDesktop.h"
#include "support/render/renders.h"

namespace qorvane::desktop {
namespace {

// Three buttons with the cancel index at 2, plus a field; the first AlertField string is the
// initial text and the second is the placeholder, as the first test checks.
Alert subscriptionAlert(bool english) {
  Alert alert;
  alert.message = english ? "Edit Subscription URL" : "修改订阅地址";
  alert.informative = english ? "Supports base64-encoded link subscriptions and Clash YAML.\n"
                                "Saving re-fetches the nodes and restarts the proxy."
                              : "支持 base64 编码的原始链接订阅，也支持 Clash/YAML 格式。\n"
                                "保存后会自动重新拉取节点并重启代理。";
  alert.buttons = english ? std::vector<std::string>{"Save & Update", "Test Only", "Cancel"}
                          : std::vector<std::string>{"保存并更新", "仅测试", "取消"};
  alert.cancelButton = 2;
  alert.field = AlertField{"https://sub.example.com/subs/abc", "https://example.com/subs/xxxxxxxx"};
  return alert;
}

// Has no field, and its cancel index is 1 rather than the last button, so an Escape answer can be
// told apart from a plain click on the last button.
Alert approvalAlert(bool english) {
  Alert alert;
  alert.message = english ? "Launch at login needs approval" : "开机自启需要系统允许";
  alert.informative =
      english ? "Qorvane's autostart entry is switched off in your desktop's startup settings."
              : "Qorvane 的自启项已在桌面的启动设置中关闭。";
  alert.buttons = english ? std::vector<std::string>{"Open Autostart Folder", "Later", "Turn Off"}
                          : std::vector<std::string>{"打开自启目录", "稍后", "取消自启"};
  alert.cancelButton = 1;
  return alert;
}

// Renders the widget off screen, saves the picture under the given name and returns the image for
// the pixel checks.
QImage saveRender(QWidget& widget, const std::string& name) {
  return qorvane::testing::save_render(ui::common::renderImage(&widget), name);
}

// The dialog's label showing exactly text.
QLabel* labelWith(const QWidget& dialog, const std::string& text) {
  // The first exact match in findChildren order wins; a miss records a failure but still returns
  // null, so callers follow it with ASSERT_NE.
  for (QLabel* label : dialog.findChildren<QLabel*>())
    if (label->text().toStdString() == text) return label;
  ADD_FAILURE() << "no label " << text;
  return nullptr;
}

// The icon: the one label without text.
QImage iconOf(const QWidget& dialog) {
  // Gives a null image if every label has text.
  for (QLabel* label : dialog.findChildren<QLabel*>())
    if (label->text().isEmpty()) return label->pixmap().toImage();
  return {};
}

// Buttons are laid out right to left: index 0 is the rightmost and the default. Asking for an
// index past the list gives null rather than failing.
TEST(AlertDialog, FirstButtonIsTheRightmostDefault) {
  AlertDialog dialog(subscriptionAlert(true));
  dialog.show();
  QApplication::processEvents();
  ASSERT_NE(dialog.button(2), nullptr);
  EXPECT_EQ(dialog.button(3), nullptr);
  EXPECT_TRUE(dialog.button(0)->isDefault());
  EXPECT_FALSE(dialog.button(1)->isDefault());
  EXPECT_GT(dialog.button(0)->x(), dialog.button(1)->x());
  EXPECT_GT(dialog.button(1)->x(), dialog.button(2)->x());
  ASSERT_NE(dialog.field(), nullptr);
  EXPECT_EQ(dialog.field()->width(), 440);
  EXPECT_EQ(dialog.field()->placeholderText().toStdString(), "https://example.com/subs/xxxxxxxx");
  EXPECT_EQ(dialog.field()->text().toStdString(), "https://sub.example.com/subs/abc");
  // Assistive tools name the field by the alert's title.
  EXPECT_EQ(dialog.field()->accessibleName().toStdString(), "Edit Subscription URL");
  // The field of a Chinese alert takes its accessible name from the Chinese message in the same
  // way.
  EXPECT_EQ(AlertDialog(subscriptionAlert(false)).field()->accessibleName().toStdString(),
            "修改订阅地址");
  EXPECT_EQ(AlertDialog(approvalAlert(true)).field(), nullptr);
  // "&" is shown, not taken as a shortcut mark.
  EXPECT_EQ(dialog.button(0)->text().toStdString(), "Save && Update");
  EXPECT_EQ(dialog.button(0)->shortcut(), QKeySequence());
}

// The message and informative text hold markup; every text label must stay PlainText so that no
// tag is rendered as rich text.
TEST(AlertDialog, OutsideTextIsPlain) {
  Alert alert;
  alert.message = "<b>Could not run</b>";
  alert.informative = "<img src=x> & more";
  alert.buttons = {"OK"};
  AlertDialog dialog(alert);
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;  // the icon
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
}

TEST(AlertDialog, AnswersWithTheButtonAndTheFieldText) {
  AlertDialog dialog(subscriptionAlert(true));
  // The timer fires once exec() starts its loop. Using the dialog as the context object drops the
  // call if the dialog is gone. The response keeps the field text untrimmed.
  QTimer::singleShot(0, &dialog, [&] {
    dialog.field()->setText("  https://new.example/sub  ");
    dialog.button(1)->click();
  });
  dialog.exec();
  EXPECT_EQ(dialog.response(), (AlertResponse{1, "  https://new.example/sub  "}));

  // Return presses the default button, also from the field.
  AlertDialog enter(subscriptionAlert(true));
  // Return is sent to the field, not to the dialog, so this checks that the key still reaches the
  // default button at index 0.
  QTimer::singleShot(0, &enter, [&] {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(enter.field(), &press);
  });
  enter.exec();
  EXPECT_EQ(enter.response().button, 0u);
}

TEST(AlertDialog, EscapeMeansTheCancelButtonOnly) {
  AlertDialog dialog(subscriptionAlert(true));
  // reject() is what Escape triggers on a QDialog; it answers with cancel index 2.
  QTimer::singleShot(0, &dialog, [&] { dialog.reject(); });
  dialog.exec();
  EXPECT_EQ(dialog.response().button, 2u);

  Alert noCancel = approvalAlert(true);
  // With no cancel index, reject() leaves the dialog open, and only a button click closes it and
  // sets the response.
  noCancel.cancelButton.reset();
  AlertDialog stays(noCancel);
  stays.show();
  stays.reject();
  EXPECT_TRUE(stays.isVisible());
  stays.button(2)->click();
  EXPECT_FALSE(stays.isVisible());
  EXPECT_EQ(stays.response().button, 2u);
}

// run() blocks in a modal loop, so the timer is the only way to act on the dialog. If no
// AlertDialog is modal, every open QDialog is ended with done(0) so that run() returns and the
// test cannot hang.
TEST(AlertDialog, PresenterRunsItModally) {
  DialogAlertPresenter presenter;
  QTimer::singleShot(0, [] {
    auto* dialog = dynamic_cast<AlertDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      ADD_FAILURE() << "no modal alert";
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* open = qobject_cast<QDialog*>(widget)) open->done(0);
      return;
    }
    dialog->button(2)->click();
  });
  EXPECT_EQ(presenter.run(approvalAlert(false)).button, 2u);
}

// The application ending under a modal alert (a stop signal) ends its loop
// without a button: the answer is the cancel button, so no action follows;
// an alert without one answers with its only choice, the first button.
TEST(AlertDialog, EndedByTheApplicationsEndItAnswersAsCancelled) {
  // Expected answers: subscription cancels with 2, approval with 1, and the alert without a cancel
  // index falls back to 0.
  struct Case {
    Alert alert;
    size_t answer;
  };
  Alert noCancel = approvalAlert(true);
  noCancel.cancelButton.reset();
  for (const Case& c :
       {Case{subscriptionAlert(true), 2u}, Case{approvalAlert(false), 1u}, Case{noCancel, 0u}}) {
    SCOPED_TRACE(c.alert.message);
    DialogAlertPresenter presenter;
    std::optional<AlertResponse> answer;
    // run() starts inside the loop entered below. The 50 ms timer calls exit while the alert is
    // still open, and run() must still return an answer before exec() returns.
    QTimer::singleShot(0, [&] { answer = presenter.run(c.alert); });
    QTimer::singleShot(50, [] {
      if (QApplication::activeModalWidget() == nullptr) ADD_FAILURE() << "no modal alert";
      QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->button, c.answer);
  }
}

// The approval alert's answer of 1 is its cancel index, so deleting the parent window while the
// alert is open answers as cancelled.
TEST(AlertDialog, AlertOfAWindowIsModalToItAndGoesWithIt) {
  DialogAlertPresenter presenter;
  auto* window = new QWidget;
  Alert alert = approvalAlert(true);
  alert.window = window;
  // The window is deleted only here, in both branches, so it is never leaked or freed twice.
  QTimer::singleShot(0, [window] {
    auto* dialog = dynamic_cast<AlertDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      ADD_FAILURE() << "no modal alert";
      delete window;
      return;
    }
    EXPECT_EQ(dialog->parentWidget(), window);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    // The window is dropped while its sheet is open.
    delete window;
  });
  EXPECT_EQ(presenter.run(alert).button, 1u);
}

// runSheet returns at once. The answer arrives through the callback when a button ends the sheet,
// and the sheet can be found as a child of the window.
TEST(AlertSheet, ModalToItsWindowAndAnsweredWhenAButtonEndsIt) {
  QWidget window;
  window.show();
  DialogAlertPresenter presenter;
  std::optional<AlertResponse> answer;
  presenter.runSheet(approvalAlert(true), &window, [&](const AlertResponse& r) { answer = r; });
  QPointer<AlertDialog> sheet = window.findChild<AlertDialog*>();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_FALSE(answer) << "back at once";
  sheet->button(1)->click();
  // An alert with no field answers with empty text.
  EXPECT_EQ(answer, (AlertResponse{1, {}}));
  // Processing DeferredDelete runs the sheet's deleteLater, which lets the QPointer become null.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(sheet) << "released once answered";

  // A dialog of the caller's own.
  auto* own = new QDialog;
  // showSheet reparents the caller's dialog to the window and makes it window-modal, while it
  // stays a separate top-level window.
  presenter.showSheet(own, &window);
  EXPECT_EQ(own->parentWidget(), &window);
  EXPECT_EQ(own->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(own->isVisible());
  EXPECT_TRUE(own->isWindow());
  own->done(0);
  EXPECT_FALSE(own->isVisible());
}

// The scripted presenter answers a sheet on a later pass of the event loop, not inside runSheet.
// If the window is destroyed first, that callback never runs, but shown() still records both
// alerts.
TEST(ScriptedAlertPresenter, SheetsAnswerFromTheLoopWhileTheirWindowLives) {
  testing::ScriptedAlertPresenter presenter;
  presenter.answer(1);
  std::vector<size_t> answers;
  auto window = std::make_unique<QWidget>();
  presenter.runSheet(approvalAlert(true), window.get(),
                     [&](const AlertResponse& r) { answers.push_back(r.button); });
  EXPECT_TRUE(answers.empty());
  QApplication::processEvents();
  EXPECT_EQ(answers, std::vector<size_t>{1});
  presenter.runSheet(approvalAlert(true), window.get(),
                     [&](const AlertResponse& r) { answers.push_back(r.button); });
  window.reset();
  QApplication::processEvents();
  EXPECT_EQ(answers, std::vector<size_t>{1}) << "the window went first";
  EXPECT_EQ(presenter.shown().size(), 2u);

  QWidget parent;
  auto* own = new QDialog;
  // The scripted showSheet records the dialog, parents it and shows it.
  presenter.showSheet(own, &parent);
  ASSERT_EQ(presenter.sheets().size(), 1u);
  EXPECT_EQ(presenter.sheets()[0], own);
  EXPECT_EQ(own->parentWidget(), &parent);
  EXPECT_TRUE(own->isVisible());
}

// Each language sets its own RenderFont. More than four distinct colours in a widget's area is
// taken as drawn content rather than a flat fill.
TEST(AlertDialog, RendersInBothLanguages) {
  using qorvane::testing::area_in;
  using qorvane::testing::distinct_colours;
  for (bool english : {true, false}) {
    std::string language = english ? "en" : "zh";
    qorvane::testing::RenderFont font(english);
    AlertDialog subscription(subscriptionAlert(english));
    QImage image = saveRender(subscription, "alert-subscription-" + language + ".png");
    // The field shows the address.
    EXPECT_GT(distinct_colours(image, area_in(subscription.field(), &subscription)), 4);
    AlertDialog approval(approvalAlert(english));
    image = saveRender(approval, "alert-approval-" + language + ".png");
    // All three approval buttons must have visible text.
    for (size_t i = 0; i < 3; ++i)
      EXPECT_GT(distinct_colours(image, area_in(approval.button(i), &approval)), 4) << i;
    Alert single;
    single.message = english ? "Launch at login enabled" : "已开启开机自启";
    single.informative = english ? "Qorvane will start automatically when you log in."
                                 : "Qorvane 会在你登录后自动启动。";
    single.buttons = {english ? "OK" : "好"};
    // The single button is also the cancel index, and no second button exists.
    single.cancelButton = 0;
    AlertDialog one(single);
    image = saveRender(one, "alert-one-button-" + language + ".png");
    EXPECT_EQ(one.button(1), nullptr);
    QLabel* text = labelWith(one, single.informative);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(distinct_colours(image, area_in(text, &one)), 4);
  }
}

// The warning style must show the style's warning icon at 64×64. The default style shows the
// information icon, and the assertion below guards the condition under which that is expected.
TEST(AlertDialog, WarningStyleShowsTheStylesWarningIcon) {
  Alert alert = approvalAlert(true);
  AlertDialog informational(alert);
  alert.style = AlertStyle::warning;
  AlertDialog warning(alert);
  QStyle* style = warning.style();
  QImage expected = style->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(64, 64).toImage();
  EXPECT_EQ(iconOf(warning), expected);
  // The test programs set no application icon: the information icon.
  ASSERT_TRUE(QApplication::windowIcon().isNull());
  EXPECT_EQ(iconOf(informational),
            style->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(64, 64).toImage());
  EXPECT_NE(iconOf(informational), expected);
}

// "🆕" is also in the CJK fonts, in grey; the alert draws it in colour and
// keeps its text as given.
TEST(AlertDialog, EmojiInColour) {
  using qorvane::testing::area_in;
  using qorvane::testing::vivid_pixels;
  // vivid_pixels counts pixels above a vividness of 40 in the informative label; more than 40 such
  // pixels shows the emoji was drawn in colour.
  for (bool english : {true, false}) {
    Alert alert;
    alert.message = english ? "About Qorvane" : "关于 Qorvane";
    alert.informative = english
                            ? "App version: 1.2.0 (build 7)\n\n🆕 Version 1.3.0 is available."
                            : "应用版本：1.2.0（构建 7）\n\n🆕 发现新版本 1.3.0，可在升级中心升级。";
    alert.buttons = {english ? "OK" : "好"};
    AlertDialog dialog(alert);
    QImage image = ui::common::renderImage(&dialog);
    QLabel* informative = labelWith(dialog, alert.informative);
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    // Noto's "🆕" is a pale blue; the CJK fonts' is grey like the text.
    EXPECT_GT(vivid_pixels(image, area_in(informative, &dialog), 40), 40) << english;
    // Text without emoji keeps the dialog's font.
    QLabel* message = labelWith(dialog, alert.message);
    ASSERT_NE(message, nullptr);
    // Only text that holds an emoji may change font; the plain message must keep the dialog's font
    // families.
    EXPECT_EQ(message->font().families(), dialog.font().families());
  }
}

// The queued answer is used first. Once the queue is empty, the answer is button 0 with the
// field's initial text. The reply hook then picks the last index, 2 here, and shown() keeps all
// three alerts in order.
TEST(ScriptedAlertPresenter, AnswersFromItsQueueAndKeepsTheAlerts) {
  testing::ScriptedAlertPresenter presenter;
  presenter.answer(1, "typed");
  EXPECT_EQ(presenter.run(subscriptionAlert(true)), (AlertResponse{1, "typed"}));
  EXPECT_EQ(presenter.run(subscriptionAlert(true)),
            (AlertResponse{0, "https://sub.example.com/subs/abc"}));
  presenter.reply = [](const Alert& alert) { return AlertResponse{alert.buttons.size() - 1, {}}; };
  EXPECT_EQ(presenter.run(approvalAlert(true)).button, 2u);
  ASSERT_EQ(presenter.shown().size(), 3u);
  EXPECT_EQ(presenter.shown()[2].message, "Launch at login needs approval");
}

// chooseNext queues results, where nullopt is an explicit cancel; once the queue runs out, the
// answer is also nullopt. Every call's message is recorded, including the unqueued third one.
TEST(ScriptedAlertPresenter, ImageChooserAndClipboard) {
  testing::ScriptedAlertPresenter presenter;
  EXPECT_EQ(presenter.clipboardText(), std::nullopt);
  presenter.setClipboard("vless://x");
  EXPECT_EQ(presenter.clipboardText(), "vless://x");
  presenter.chooseNext("/pictures/a.png");
  presenter.chooseNext(std::nullopt);
  EXPECT_EQ(presenter.chooseImage("first"), "/pictures/a.png");
  EXPECT_EQ(presenter.chooseImage("second"), std::nullopt);
  EXPECT_EQ(presenter.chooseImage("third"), std::nullopt);
  EXPECT_EQ(presenter.imageMessages(), (std::vector<std::string>{"first", "second", "third"}));
}

// Reads the system clipboard: non-ASCII text with a newline comes back unchanged, and image-only
// data gives nullopt. The clipboard takes ownership of the QMimeData.
TEST(DialogAlertPresenter, ClipboardText) {
  DialogAlertPresenter presenter;
  QGuiApplication::clipboard()->clear();
  EXPECT_EQ(presenter.clipboardText(), std::nullopt);
  QGuiApplication::clipboard()->setText(QString::fromUtf8("节点 vless://x\nmore"));
  EXPECT_EQ(presenter.clipboardText(), "节点 vless://x\nmore");
  auto* image = new QMimeData;
  image->setImageData(QImage(4, 4, QImage::Format_RGB32));
  QGuiApplication::clipboard()->setMimeData(image);
  EXPECT_EQ(presenter.clipboardText(), std::nullopt);
}

// The filter must list each pattern. A real PNG is written into a temporary folder so that
// accepting the chooser has a file to select.
TEST(DialogAlertPresenter, ImageChooserOffersReadableImages) {
  std::string filter = imageFileFilter();
  for (const char* pattern : {"*.png", "*.jpg", "*.jpeg", "*.gif"})
    EXPECT_NE(filter.find(pattern), std::string::npos) << filter;

  QTemporaryDir folder;
  QString picture = folder.filePath(QStringLiteral("code.png"));
  ASSERT_TRUE(QImage(8, 8, QImage::Format_RGB32).save(picture));
  DialogAlertPresenter presenter;
  std::string seenTitle;
  QStringList seenFilters;
  auto pick = [&](bool accept) {
    QTimer::singleShot(0, [&, accept] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // A failed ASSERT here returns only from the lambda; the test keeps running.
      ASSERT_NE(dialog, nullptr);
      seenTitle = dialog->windowTitle().toStdString();
      seenFilters = dialog->nameFilters();
      if (accept) {
        dialog->selectFile(picture);
        static_cast<QDialog*>(dialog)->accept();
      } else {
        dialog->reject();
      }
    });
  };
  pick(false);
  EXPECT_EQ(presenter.chooseImage("Choose an image containing a node QR code"), std::nullopt);
  EXPECT_EQ(seenTitle, "Choose an image containing a node QR code");
  ASSERT_EQ(seenFilters.size(), 1);
  EXPECT_EQ(seenFilters[0].toStdString(), filter);
  pick(true);
  // Accepting gives back the selected file's path exactly as it was built from the temporary
  // folder.
  EXPECT_EQ(presenter.chooseImage("Choose"), picture.toStdString());
}

}  // namespace
}  // namespace qorvane::desktop
