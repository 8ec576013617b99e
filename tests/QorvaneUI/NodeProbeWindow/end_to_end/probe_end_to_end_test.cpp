// The node probes over the built helper's node-speed and the stand-in core:
// a latency round over live and dead local nodes fills the rows and their
// certificates, download tests fill the speeds, and the Node Speed Test
// window shows the result (rendered into renders/ in both languages).
#include <gtest/gtest.h>

#include <QImage>
#include <QTableView>

#include "../../gui_test_util.h"
#include "../../ui_language.h"
#include "../probe_test_util.h"
#include "QorvaneUI/Common/Window.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeBackend.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeCoordinator.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeWindowController.h"
#include "helper/certificate_check.h"
#include "helper/speed_home.h"
#include "support/render/renders.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using qorvane::testing::Lang;
using qorvane::testing::UseLanguage;
namespace qt = qorvane::testing;

const NodeMeasurement* row(const NodeProbeCoordinator& probes, const std::string& name) {
  for (const NodeMeasurement& r : probes.rows())
    if (r.name == name) return &r;
  return nullptr;
}

TEST(ProbeEndToEnd, RoundAndDownloadsOverTheHelperAndTheStandInCore) {
  testing::guiApplication();
  for (Lang lang : {Lang::en, Lang::zh}) {
    const char* language = qorvane::testing::code(lang);
    SCOPED_TRACE(language);
    UseLanguage scope(lang);
    qorvane::testing::RenderFont font(lang == Lang::en);
    const bool en = lang == Lang::en;
    qt::SpeedHome s;
    auto probes = NodeProbeCoordinator::create(
        std::make_shared<LocalNodeProbeBackend>(s.rt.home, qt::helper_program()));
    NodeProbeWindowController window(probes);
    probes->onChange = [&] { window.reload(); };

    ASSERT_TRUE(probes->detect());
    ASSERT_TRUE(testing::waitFor([&] { return !probes->checking(); }, 60s));
    EXPECT_EQ(probes->message(), en ? "Round 1 done · auto test every 3 min"
                                    : "已完成第 1 轮检测 · 每 3 分钟自动检测");
    ASSERT_EQ(probes->rows().size(), 3u);
    EXPECT_EQ(probes->rows()[2].name, qt::kDeadTls);

    const NodeMeasurement* live = row(*probes, qt::kLiveTls);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->indicator, NodeIndicator::good);
    EXPECT_GE(live->delay.value_or(0), 1);
    EXPECT_EQ(live->certificate.state, "valid");
    EXPECT_GE(live->certificate.days.value_or(0), 364);
    EXPECT_GT(live->certificate.expires.value_or(0), qorvane::wall_clock_seconds() + 364 * 86400);

    const NodeMeasurement* plain = row(*probes, qt::kLivePlain);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->indicator, NodeIndicator::good);
    EXPECT_EQ(plain->certificate.state, "not_applicable");
    EXPECT_EQ(plain->certificate.reason, en ? "This node does not use TLS" : "此节点未使用 TLS");

    const NodeMeasurement* dead = row(*probes, qt::kDeadTls);
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(dead->indicator, NodeIndicator::failed);
    EXPECT_FALSE(dead->delay.has_value());
    EXPECT_EQ(dead->certificate.state, "unknown");
    EXPECT_EQ(dead->certificate.reason,
              en ? "Could not read the server certificate" : "无法读取服务器证书");

    // Download tests one node after the other: the live node measures, the
    // dead one ends incomplete.
    ASSERT_TRUE(probes->download({qt::kLiveTls, qt::kDeadTls}));
    ASSERT_TRUE(testing::waitFor([&] { return !probes->downloading(); }, 60s));
    live = row(*probes, qt::kLiveTls);
    dead = row(*probes, qt::kDeadTls);
    EXPECT_GT(live->megabytesPerSecond.value_or(0), 0) << live->speedText();
    EXPECT_FALSE(live->downloadError);
    EXPECT_TRUE(dead->downloadError);
    EXPECT_EQ(dead->speedText(), en ? "Incomplete" : "未完成");
    EXPECT_EQ(probes->message(), en ? "Download test done · 1 MB sample per node"
                                    : "下载测速已完成 · 每节点使用 1 MB 样本");
    EXPECT_TRUE(s.leftovers().empty());
    EXPECT_TRUE(s.session_cores().empty());

    window.focus(qt::kLiveTls);
    window.reload();
    QImage image = qt::save_render(common::renderImage(window.window()),
                                   std::string("node-speed-") + language + "-end-to-end.png");
    // The measured rows with their state icons in colour, the live node picked.
    EXPECT_EQ(window.selectedName(), std::string(qt::kLiveTls));
    EXPECT_GT(qt::vivid_pixels(image, qt::area_in(window.table()->viewport(), window.window())),
              100);
    probes->stop();
  }
}

}  // namespace
}  // namespace qorvane::ui
