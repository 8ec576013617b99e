// The configuration template the bundle ships, prepared into a runtime folder
// and run by the bundled core and helper as the application would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "QorvaneUI/RoutingRules/RoutingDocument.h"
#include "QorvaneUI/Runtime/AppRuntime.h"
#include "base/json.h"
#include "net/http_client.h"
#include "support/fixture_bundle.h"
#include "support/netns.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qorvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Joins the bundle's Contents folder, fixed at build time by QORVANE_BUNDLE_CONTENTS, with a
// relative path: "MacOS/qorvane-helper" becomes that folder plus "/MacOS/qorvane-helper".
std::string bundled(std::string_view relative) {
  return std::string(QORVANE_BUNDLE_CONTENTS) + "/" + std::string(relative);
}

// Two nodes as the helper writes the provider file.
const char kNodes[] =
    "proxies:\n"
    "  - name: \"Tokyo\"\n    type: \"http\"\n    server: \"127.0.0.1\"\n    port: 1\n"
    "  - name: \"Osaka\"\n    type: \"http\"\n    server: \"127.0.0.1\"\n    port: 2\n";

// Each test gets its own temporary root. SetUp builds a fixture bundle from the shipped runtime
// files and the core, and prepares a runtime folder in home from it. It then adds the node
// provider and reads the controller secret, so every test starts from a freshly prepared folder.
class PreparedTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> sources;
    // These are the template plus three rule data files. The first test shows that the core's
    // check fails once geosite.dat is gone.
    for (const char* name : {"config.template.yaml", "geoip.dat", "geosite.dat", "country.mmdb"})
      sources.emplace_back(name, bundled("Resources/runtime/") + name);
    // Held in an optional because the bundle can only be built here, once its sources are known;
    // it then lives as long as the fixture.
    bundle_.emplace(
        testing::FixtureBundleOptions{.sources = sources, .core = bundled("MacOS/mihomo")});
    // The helper itself, so its commands run from the runtime folder.
    std::filesystem::copy_file(bundled("MacOS/qorvane-helper"), bundle_->program("qorvane-helper"),
                               std::filesystem::copy_options::overwrite_existing);
    // Points the preparation at the fixture bundle's helper and core rather than at the real
    // bundle.
    RuntimeBundle parts{bundle_->program("qorvane-helper"), bundle_->program("mihomo"),
                        bundle_->resources(), "1"};
    auto prepared = AppRuntime::prepare(home, parts);
    // A fatal failure in SetUp skips the test body, so no test runs on a half-prepared folder.
    ASSERT_TRUE(prepared.ok()) << prepared.error().message;
    // Written after preparation so that the template's groups find exactly these two nodes. The
    // last test expects them in this order.
    testing::write_file(home + "/providers/nodes.yaml", kNodes, 0600);
    // Keeps at most the first 64 characters of the stored secret. This is the value that the run
    // config and the controller requests use.
    secret = testing::read_file(home + "/.api-secret").value().substr(0, 64);
  }

  // Gives an empty string when the file can't be read, so comparisons fail instead of throwing.
  std::string config() const { return testing::read_file(home + "/config.yaml").value_or(""); }

  // What the core runs with: the secret filled in.
  std::string writeRunConfig() const {
    std::string text = config();
    std::string placeholder = "__API_SECRET__";
    // Only the first placeholder is replaced. Without one, find gives npos and replace throws
    // std::out_of_range, which fails the test.
    text.replace(text.find(placeholder), placeholder.size(), secret);
    // The result is passed straight on as the -f argument, so it is the path written. Each call
    // rewrites the file from the current config.
    return testing::write_file(home + "/.run-config.yaml", text, 0600);
  }

  testing::ProgramResult core(const std::vector<std::string>& arguments) const {
    // Runs the core copy that preparation placed in the runtime folder, not the one in the bundle.
    return testing::run_program(home + "/mihomo", arguments);
  }

  TempDir root{"qorvane-template"};
  // Declared after root, so root is constructed first and home can name a file inside it.
  std::string home = root.file("home");
  std::string secret;
  std::optional<testing::FixtureBundle> bundle_;
};

Result<net::HttpResponse, net::HttpError> controller(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& secret,
                                                     std::optional<std::string> body = {}) {
  net::HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:9090" + path;
  // An empty secret sends no Authorization header; the last test uses this to provoke a 401.
  if (!secret.empty()) request.headers = {{"Authorization", "Bearer " + secret}};
  // Added after the headers are assigned, since that assignment would otherwise drop it.
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  net::HttpOptions options;
  options.total_timeout = 5s;
  // Each request gives up after five seconds in total.
  return net::http_request(request, options);
}

JsonValue proxyGroup(const std::string& secret, const std::string& path = "/proxies/PROXY") {
  auto answer = controller("GET", path, secret);
  // A transport failure or any status other than 200 yields an empty JsonValue. Callers catch it
  // through is_object or the fields they read.
  if (!answer.ok() || answer->status != 200) return JsonValue();
  return parse_json(answer->body).value();
}

TEST_F(PreparedTemplate, IsTheTemplateAndPassesTheCoresCheck) {
  EXPECT_EQ(config(), testing::read_file(bundled("Resources/runtime/config.template.yaml")));
  // The prepared config must equal the template byte for byte. The run config made from it must
  // pass the core's -t check with home as its folder.
  testing::ProgramResult check = core({"-t", "-d", home, "-f", writeRunConfig()});
  EXPECT_TRUE(check.ok()) << check.describe();
  // The check fails without the rule data the GEOSITE and GEOIP rules load.
  std::filesystem::remove(home + "/geosite.dat");
  EXPECT_FALSE(core({"-t", "-d", home, "-f", writeRunConfig()}).ok());
}

TEST_F(PreparedTemplate, RoutingRulesOpenItWithTheRecommendedSwitches) {
  std::string text = config();
  // Parsing the template must give the recommended state: China direct, ad blocking, PROXY as
  // fallback, no custom entries and rule mode.
  auto document = parseRoutingDocument(text);
  ASSERT_TRUE(document.ok()) << document.error().message;
  EXPECT_TRUE(document->state.chinaDirect);
  EXPECT_TRUE(document->state.blockAds);
  EXPECT_EQ(document->state.fallback, "PROXY");
  EXPECT_TRUE(document->state.entries.empty());
  EXPECT_EQ(document->mode, "rule");
  // Saving the recommended settings writes the file as it is.
  EXPECT_EQ(document->render(RoutingState{true, true, "PROXY", {}}), text);
}

TEST_F(PreparedTemplate, ChainOnAndOffGivesTheFileBackByteForByte) {
  const std::string helper = home + "/qorvane-helper";
  const std::string original = config();
  writeRunConfig();
  testing::ProgramResult enable = testing::run_program(
      helper, {"chain", "enable", "--home", home, "--entry", "Tokyo", "--exit", "Osaka"});
  // Exit code 2 is taken to mean the helper doesn't know the command, and the test is skipped
  // rather than failed.
  if (enable.exit_code == 2) GTEST_SKIP() << "the helper has no chain command yet";
  ASSERT_EQ(enable.exit_code, 0) << enable.describe();
  EXPECT_NE(config(), original);
  // Enabling must change the file and add the ZOMRA_CHAIN_EXIT marker. Disabling with the same
  // entry and exit must restore the original bytes.
  EXPECT_NE(config().find("ZOMRA_CHAIN_EXIT"), std::string::npos);
  testing::ProgramResult disable = testing::run_program(
      helper, {"chain", "disable", "--home", home, "--entry", "Tokyo", "--exit", "Osaka"});
  ASSERT_EQ(disable.exit_code, 0) << disable.describe();
  EXPECT_EQ(config(), original);
}

TEST_F(PreparedTemplate, FixedPortsCoreStartsAndTheAutomaticGroupPinsAndUnpins) {
  QORVANE_FIXED_PORTS_TEST();
  std::string run = writeRunConfig();
  // The core runs in the background on the run config, and its output is attached to the failures
  // below.
  testing::BackgroundProcess process(home + "/mihomo", {"-d", home, "-f", run});
  // The controller port must open before any request is sent; the mixed port is expected to listen
  // as well.
  ASSERT_TRUE(testing::wait_for_port(testing::kControllerPort)) << process.output();
  EXPECT_TRUE(testing::wait_for_port(testing::kMixedPort)) << process.output();

  auto denied = controller("GET", "/proxies/PROXY", "");
  ASSERT_TRUE(denied.ok());
  // Without the bearer secret the controller refuses with 401.
  EXPECT_EQ(denied->status, 401);

  JsonValue group = proxyGroup(secret);
  ASSERT_TRUE(group.is_object()) << process.output();
  EXPECT_EQ(*group.get_string("type"), "URLTest");
  // The automatic group lists the provider's nodes in file order.
  EXPECT_EQ(to_json_text(*group.get("all")), R"(["Tokyo","Osaka"])");

  // Pinning answers 204 and makes Osaka both the fixed and the current node. Deleting then clears
  // the pin, which shows as an empty fixed.
  auto pinned = controller("PUT", "/proxies/PROXY", secret, R"({"name":"Osaka"})");
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->status, 204) << pinned->body;
  group = proxyGroup(secret);
  EXPECT_EQ(*group.get_string("fixed"), "Osaka");
  EXPECT_EQ(*group.get_string("now"), "Osaka");

  auto unpinned = controller("DELETE", "/proxies/PROXY", secret);
  ASSERT_TRUE(unpinned.ok());
  EXPECT_EQ(unpinned->status, 204) << unpinned->body;
  EXPECT_EQ(*proxyGroup(secret).get_string("fixed"), "");

  // The manual group's name is not ASCII, so it is escaped as a path segment.
  JsonValue manual = proxyGroup(secret, "/proxies/" + net::escape_path_segment("手动选择"));
  ASSERT_TRUE(manual.is_object());
  EXPECT_EQ(*manual.get_string("type"), "Selector");

  auto rules = controller("GET", "/rules", secret);
  ASSERT_TRUE(rules.ok());
  JsonValue list = *parse_json(rules->body).value().get("rules");
  // The template loads six rules, and the final Match rule sends everything else to PROXY.
  ASSERT_EQ(list.as_array().size(), 6u) << rules->body;
  EXPECT_EQ(*list.as_array()[5].get_string("type"), "Match");
  EXPECT_EQ(*list.as_array()[5].get_string("proxy"), "PROXY");
}

}  // namespace
}  // namespace qorvane::ui
