/*
 * Runs one latency round. The node list report is read first, and then a certificate thread is
 * started. Meanwhile a private core session with a fresh secret answers a delay request for each
 * node through a worker pool. After the measurements the session is closed and the certificate
 * thread is joined. Both outcomes are then merged into the report. The thread is joined before any
 * answer or failure is returned.
 */
#include "helper/latency_round.h"

#include <exception>
#include <system_error>
#include <thread>

#include "base/file_io.h"
#include "base/text.h"
#include "helper/node_list_report.h"
#include "helper/settings.h"
#include "helper/test_session.h"
#include "helper/worker_pool.h"
#include "model/chain.h"
#include "model/node_store.h"
#include "model/session_config.h"
#include "model/subscription_body.h"
#include "net/http_client.h"
#include "runtime/files.h"

namespace qorvane {

namespace {

const TextPair kTestFailed{"检测未通过", "Test failed"};
const TextPair kNodeUpdating{"节点更新中", "Node updating"};
const TextPair kTimedOut{"超时或连接失败", "Timed out or connection failed"};
const TextPair kLostCore{"内核连接中断", "Lost connection to the core"};
const TextPair kSessionNotReady{"检测会话启动超时", "The test session timed out while starting"};
// An internal fault, not a user's situation: one text in both languages.
constexpr char kCertificateJobFailed[] = "certificate check failed";

// service_error is left out when it is nullopt. A success or a plain failed test therefore has
// only name, delay and error.
JsonValue latency_result(const std::string& name, int64_t delay, const std::string& error,
                         std::optional<bool> service_error) {
  JsonValue result = JsonValue::object();
  result.set("name", json_string(name));
  result.set("delay", JsonValue::integer(delay));
  result.set("error", json_string(error));
  if (service_error) result.set("service_error", JsonValue::boolean(*service_error));
  return result;
}

// The body's delay as a signed 64-bit integer; 0 when it is not one.
int64_t body_delay(const std::string& body) {
  // A body that is not JSON, a missing or non-integer delay, or one outside int64 all give 0.
  // measure_latency reports 0 as a failed test.
  auto parsed = parse_json(body);
  if (!parsed) return 0;
  const JsonValue* delay = parsed->get("delay");
  if (delay == nullptr || !delay->is_integer()) return 0;
  return delay->to_int64().value_or(0);
}

// The latency job: the session, the delay requests, the session stopped and
// its folder removed on every path.
Result<JsonArray, std::string> measure_in_session(const std::string& home,
                                                  const std::vector<std::string>& names,
                                                  const LatencyOptions& options) {
  auto nodes = load_node_file(join_path(home, runtime::kEffectiveNodesFile));
  if (!nodes) return fail(std::move(nodes).error());
  auto chain = read_chain_config(home);
  if (!chain) return fail(std::move(chain).error());
  // The chain proxies are appended so that the chain exit can be measured in the same session as
  // the nodes.
  JsonArray proxies = std::move(nodes).value();
  if (chain_enabled(*chain)) {
    auto built =
        build_chain_proxies(proxies, text_field(*chain, "entry"), text_field(*chain, "exit"));
    if (!built) return fail(std::move(built).error());
    for (JsonValue& proxy : *built) proxies.push_back(std::move(proxy));
  }

  uint16_t port = free_local_port();
  // A fresh secret is made for each session. It goes into the session config and is sent with
  // every delay request.
  std::string secret = random_hex(20);
  auto session =
      start_session_core(home, runtime::kLatencySessionPrefix, port,
                         latency_session_config(port, secret, proxies), kSessionNotReady);
  if (!session) return fail(std::move(session).error());
  JsonArray results =
      measure_latencies(names, "127.0.0.1:" + std::to_string(port), secret, options);
  // measure_latencies returns results rather than a failure, so a session that has started is
  // always closed here.
  close_test_session(session->core);
  return results;
}

// check_certificates on a thread of its own; joined before the answer is
// assembled. No result means the thread could not run or failed inside.
class CertificateJob {
 public:
  // If the thread cannot be created, the system_error is swallowed. thread_ is then not joinable
  // and result_ stays empty, so take reports kCertificateJobFailed.
  CertificateJob(const std::string& home, const CertificateCheckLimits& limits) {
    try {
      // home and limits are copied into the thread. It writes result_ through this, so the object
      // must outlive it, which the joining destructor ensures.
      thread_ = std::thread([this, home, limits] {
        try {
          result_.emplace(check_certificates(home, limits));
        } catch (...) {
          // An exception inside the check leaves no result, which take turns into
          // kCertificateJobFailed.
          result_.reset();
        }
      });
    } catch (const std::system_error&) {
    }
  }
  ~CertificateJob() { join(); }
  CertificateJob(const CertificateJob&) = delete;
  CertificateJob& operator=(const CertificateJob&) = delete;

  Result<JsonValue, std::string> take() {
    // Joining first makes the thread's write to result_ complete and visible before it is read.
    join();
    if (!result_) return fail(kCertificateJobFailed);
    return std::move(*result_);
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::optional<Result<JsonValue, std::string>> result_;
  std::thread thread_;
};

}  // namespace

JsonValue measure_latency(const std::string& name, const std::string& controller,
                          const std::string& query, const std::string& secret,
                          std::chrono::milliseconds timeout) {
  runtime::ControllerRequest request;
  request.address = controller;
  // The node name is escaped as a single path segment, so a "/" or a space in a name stays inside
  // it.
  request.path = "/proxies/" + net::escape_path_segment(name) + "/delay?" + query;
  request.secret = secret;
  request.bearer = runtime::Bearer::always;
  auto answer = ask_controller(request, timeout);
  // No answer at all counts as a lost connection to the core, with service_error true.
  if (!answer) return latency_result(name, 0, pick_text(kLostCore), true);
  if (answer->status == 200) {
    int64_t delay = body_delay(answer->body);
    // A delay of 1 ms or more is a success. A 200 answer with delay 0, including an unreadable
    // body, is a failed test that keeps that delay.
    if (delay >= 1) return latency_result(name, delay, "", std::nullopt);
    return latency_result(name, delay, pick_text(kTestFailed), std::nullopt);
  }
  // 401 and 404 are reported as the node updating, with service_error true. Any other status is a
  // timeout with service_error false.
  if (answer->status == 401 || answer->status == 404)
    return latency_result(name, 0, pick_text(kNodeUpdating), true);
  return latency_result(name, 0, pick_text(kTimedOut), false);
}

JsonArray measure_latencies(const std::vector<std::string>& names, const std::string& controller,
                            const std::string& secret, const LatencyOptions& options) {
  // The query is built once and shared by every request. timeout=6000 is the core's own per-node
  // budget, below the 8000 ms client default.
  const std::string query = "timeout=6000&url=" + net::escape_path_segment(latency_test_url());
  return map_in_pool(names, [&](const std::string& name) {
    return measure_latency(name, controller, query, secret, options.delay_request);
  });
}

Result<JsonValue, std::string> check_certificates(const std::string& home,
                                                  const CertificateCheckLimits& limits) {
  auto nodes = load_node_file(join_path(home, runtime::kEffectiveNodesFile));
  if (!nodes) return fail(std::move(nodes).error());
  // records[i] belongs to (*nodes)[i], which the name mapping below relies on.
  JsonArray records = map_in_pool(
      *nodes, [&](const JsonValue& node) { return check_node_certificate(node, limits); });

  // A repeated name keeps its first place and takes the later record.
  JsonValue certificates = JsonValue::object();
  for (size_t i = 0; i < nodes->size(); ++i)
    certificates.set(node_name((*nodes)[i]), std::move(records[i]));

  auto chain = read_chain_config(home);
  if (!chain) return fail(std::move(chain).error());
  if (chain_enabled(*chain)) {
    // Looks up the certificate record of the chain's entry or exit node. A missing or non-string
    // name, or a name with no object record, gives {state: "unknown"}.
    auto record_of = [&](std::string_view key) {
      const JsonValue* name = chain->get(key);
      const JsonValue* record =
          name != nullptr && name->is_string() ? certificates.get(name->as_string()) : nullptr;
      if (record != nullptr && record->is_object()) return *record;
      JsonValue unknown = JsonValue::object();
      unknown.set("state", json_string("unknown"));
      return unknown;
    };
    // This is set after all node records, so the chain summary comes last under kChainExitName.
    certificates.set(kChainExitName,
                     chain_certificate_summary({record_of("entry"), record_of("exit")}));
  }
  return certificates;
}

Result<JsonValue, std::string> run_latency_test(const std::string& home,
                                                const LatencyOptions& options) {
  auto report = list_speed_nodes(home);
  if (!report) return fail(std::move(report).error());
  std::vector<std::string> names;
  if (const JsonValue* listed = report->get("names"); listed != nullptr && listed->is_array())
    for (const JsonValue& name : listed->as_array())
      if (name.is_string()) names.push_back(name.as_string());

  // The job starts before the session, so the certificate checks overlap the delay measurements.
  CertificateJob certificates(home, options.certificates);
  auto results = measure_in_session(home, names, options);
  // Never printed before the certificate job has ended, also after a failure.
  auto records = certificates.take();

  JsonValue answer = std::move(report).value();
  answer.set("paused", JsonValue::boolean(false));
  // A measurement failure is reported ahead of a certificate failure. Both are reported only after
  // take has joined the thread.
  if (!results) return fail(std::move(results).error());
  answer.set("results", JsonValue(std::move(results).value()));
  if (!records) return fail(std::move(records).error());
  answer.set("certificates", std::move(records).value());
  return answer;
}

}  // namespace qorvane
