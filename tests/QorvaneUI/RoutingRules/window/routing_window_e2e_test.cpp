// The routing window against the bundled core on the fixed ports, in a
// private network namespace: a rule added in the window is saved, applied
// and named by the URL test, next to the China rule.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>

#include "QorvaneUI/RoutingRules/CoreRequests.h"
#include "QorvaneUI/RoutingRules/RoutingRuleEditor.h"
#include "QorvaneUI/RoutingRules/RoutingWindowController.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "QorvaneUI/gui_test_util.h"
#include "QorvaneUI/ui_language.h"
#include "base/json.h"
#include "desktop/testing/RecordingDesktop.h"
#include "support/bundled_core.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using qorvane::testing::Lang;
using qorvane::testing::ScriptedAnswer;
using qorvane::testing::TestServer;
using qorvane::testing::UseLanguage;
using testing::waitFor;

std::string config() {
  return "mixed-port: 7890\n"
         "external-controller: 127.0.0.1:9090\n"
         "secret: __API_SECRET__\n"
         "allow-lan: false\n"
         "mode: rule\n"
         "log-level: info\n"
         "geodata-mode: true\n"
         "hosts:\n"
         "  www.example.com: 127.0.0.1\n"
         "  www.qq.com: 127.0.0.1\n"
         "proxies:\n"
         "  - {name: node-a, type: http, server: 127.0.0.1, port: 1}\n"
         "proxy-groups:\n"
         "  - {name: PROXY, type: select, proxies: [node-a, DIRECT]}\n"
         "  - {name: 手动选择, type: select, proxies: [node-a, DIRECT]}\n"
         "rules:\n"
         "  - GEOSITE,private,DIRECT\n"
         "  - GEOIP,private,DIRECT,no-resolve\n"
         "  - GEOSITE,cn,DIRECT\n"
         "  - GEOIP,CN,DIRECT\n"
         "  - MATCH,PROXY\n";
}

// The core's rules as "type payload proxy" rows.
std::vector<std::string> coreRules() {
  // Flattens the controller's /rules answer into one string per rule. A failed request is recorded
  // as a test failure but still yields an empty list, so the caller's find reports the missing
  // rule rather than aborting here.
  std::vector<std::string> rows;
  auto body = coreRequest("GET", "/rules", std::nullopt);
  EXPECT_TRUE(body.ok()) << body.error().message;
  if (!body) return rows;
  // An answer that is not JSON also gives an empty list.
  auto answer = parse_json(*body);
  if (!answer) return rows;
  for (const auto& rule : answer->get("rules")->as_array())
    rows.push_back(*rule.get_string("type") + " " + *rule.get_string("payload") + " " +
                   *rule.get_string("proxy"));
  return rows;
}

// Drives the real window against a running core. It adds a DOMAIN rule through the editor, saves
// it, reads it back from the core, then URL-tests three targets and checks which rule the window
// reports for each.
TEST(RoutingWindowFixedPorts, AddedRuleIsSavedAppliedAndNamedByTheUrlTest) {
  QORVANE_FIXED_PORTS_TEST();
  UseLanguage en(Lang::en);
  TestServer web;
  web.on("/", ScriptedAnswer::text("hello"));
  web.start();
  const std::string home = coreHome();
  qorvane::testing::prepare_core_home(home);
  qorvane::testing::write_file(home + "/config.yaml", config(), 0600);
  qorvane::testing::write_file(home + "/.api-secret", "s3cret\n", 0600);
  // The running copy has the placeholder replaced by the secret. The 14 passed to replace is the
  // length of "__API_SECRET__", so exactly the placeholder is swapped for "s3cret".
  std::string run = config();
  run.replace(run.find("__API_SECRET__"), 14, "s3cret");
  qorvane::testing::write_file(home + "/.run-config.yaml", run, 0600);
  // The core is started from the filled-in run config, not from config.yaml, since config.yaml
  // still holds the placeholder.
  qorvane::testing::RunningCore core(home, home + "/.run-config.yaml", home + "/mihomo.log",
                                     qorvane::testing::kControllerPort);
  // The pid file can only be written after the core has started, since only then is its pid known.
  qorvane::testing::write_file(home + "/.mihomo.pid", std::to_string(core.pid()) + "\n");

  auto alerts = std::make_shared<desktop::testing::ScriptedAlertPresenter>();
  RoutingWindowController::Services services;
  services.alerts = alerts;
  // create returns a result; the test stops here if the store cannot load config.yaml.
  auto made = RoutingWindowController::create(makeRoutingStore(), services);
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto window = *made;
  window->present();
  EXPECT_EQ(window->status()->text().toStdString(),
            "Current rules loaded. Make changes, then click Save & Apply.");

  window->addButton()->click();
  ASSERT_NE(window->editor(), nullptr);
  window->editor()->kind()->setCurrentIndex(1);  // this domain only
  window->editor()->field()->setText("www.example.com");
  window->editor()->policy()->setCurrentIndex(1);  // direct
  window->editor()->confirm();
  // Confirming closes the editor sheet asynchronously, so the test waits until the window no
  // longer holds it before clicking Save.
  ASSERT_TRUE(waitFor([&] { return window->editor() == nullptr; }));
  window->saveButton()->click();
  // The save goes through the real core check and apply, so it gets up to 60 seconds instead of
  // the default wait.
  ASSERT_TRUE(waitFor([&] { return !window->model().saving(); }, std::chrono::seconds(60)));
  // If the save failed, the last alert's informative text is printed, since that is where the
  // failure reason appears.
  ASSERT_EQ(window->status()->text().toStdString(),
            "Saved and applied. New connections use these rules.")
      << (alerts->shown().empty() ? "" : alerts->shown().back().informative);
  auto rules = coreRules();
  EXPECT_NE(std::find(rules.begin(), rules.end(), "Domain www.example.com DIRECT"), rules.end())
      << ::testing::PrintToString(rules);

  // The URL carries the test server's port. The result is cut at its last " · ", which drops the
  // timing, e.g. "Result: HTTP 200 · 0.18 s" becomes "Result: HTTP 200".
  std::string port = std::to_string(web.port());
  window->testField()->setText(QString::fromStdString("http://www.example.com:" + port + "/"));
  window->testButton()->click();
  ASSERT_TRUE(waitFor([&] { return !window->model().testing(); }, std::chrono::seconds(30)));
  std::string shown = window->testResult()->text().toStdString();
  EXPECT_EQ(shown.substr(0, shown.rfind(" · ")),
            "Rule: Custom rule · DOMAIN www.example.com\nExit: Direct\nResult: HTTP 200")
      << shown;
  // A match on a custom rule switches to the custom tab and selects that rule, here row 0.
  EXPECT_EQ(window->tabs()->currentWidget(), window->customTab());
  EXPECT_EQ(window->table()->selectionModel()->selectedRows().at(0).row(), 0);

  window->testField()->setText(QString::fromStdString("http://www.qq.com:" + port + "/"));
  window->testButton()->click();
  ASSERT_TRUE(waitFor([&] { return !window->model().testing(); }, std::chrono::seconds(30)));
  shown = window->testResult()->text().toStdString();
  EXPECT_EQ(shown.substr(0, shown.rfind(" · ")),
            "Rule: Direct for China sites · GeoSite cn\nExit: Direct\nResult: HTTP 200")
      << shown;

  // An address of the China list: the core logs the payload as "cn".
  window->testField()->setText("http://1.0.1.1:9/");
  window->testButton()->click();
  ASSERT_TRUE(waitFor([&] { return !window->model().testing(); }, std::chrono::seconds(30)));
  shown = window->testResult()->text().toStdString();
  // Only the rule and exit lines are compared, because the request to port 9 has no fixed result.
  EXPECT_EQ(shown.substr(0, shown.find("\nResult: ")),
            "Rule: Direct for China sites · GeoIP cn\nExit: Direct")
      << shown;
}

}  // namespace
}  // namespace qorvane::ui
