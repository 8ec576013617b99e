/*
 * Runs the latency rounds and download tests of the node probes and keeps the rows they fill.
 * detect starts a job that calls the backend with --latency off the GUI thread and posts
 * finishRound back. finishRound checks the answer's fingerprint against the backend's current one,
 * rebuilds the rows through rebuildRows, then applies results, certificates and the paused flag.
 * download runs one backend call per kept name inside a single job, posting finishDownload after
 * each and finishDownloads at the end; generation_ ties each posted result to the node list it was
 * started for. checking_ and downloading_ keep the two kinds of job from overlapping, and stopped_
 * makes every posted step return early after stop.
 */
#include "QorvaneUI/NodeProbeWindow/NodeProbeCoordinator.h"

#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "QorvaneUI/Shell/AppLanguage.h"
#include "QorvaneUI/Shell/Jobs.h"

namespace qorvane::ui {

namespace {

// The QTimer is a member, so destroying this object destroys the timer and its connection, which
// is how the RepeatingTimer rule "destroying it stops it" is kept.
class QtRepeatingTimer : public RepeatingTimer {
 public:
  QtRepeatingTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
    timer_.setInterval(interval);
    // The QTimer has no parent and belongs to the thread that created it, so tick runs there: the
    // GUI thread for the coordinator's calls.
    QObject::connect(&timer_, &QTimer::timeout, [tick = std::move(tick)] { tick(); });
    timer_.start();
  }

 private:
  QTimer timer_;
};

// The default job starter. Each ProbeStep the work posts is forwarded to link.post; the post
// function captures link by reference, so it may only be called while work is still running inside
// the job.
void startThreadJob(std::shared_ptr<NodeProbeCoordinator> owner, ProbeWork work) {
  ui::startJob(std::move(owner),
               [work = std::move(work)](const JobLink<NodeProbeCoordinator>& link) {
                 work([&link](ProbeStep step) { link.post(std::move(step)); });
               });
}

// The value when it is a list whose entries all have the kind; else none.
const JsonArray* listOf(const JsonValue* value, JsonValue::Kind kind) {
  // An empty list passes. A single entry of another kind rejects the whole list, e.g. ["a", 1]
  // asked for strings gives nullptr.
  if (value == nullptr || !value->is_array()) return nullptr;
  for (const JsonValue& entry : value->as_array())
    if (entry.kind() != kind) return nullptr;
  return &value->as_array();
}

// The value when it is an object whose values all have the kind; else none.
const JsonObject* objectOf(const JsonValue* value, JsonValue::Kind kind) {
  // As with listOf: {"x": "a", "y": 2} asked for strings gives nullptr, so callers ignore the
  // whole object.
  if (value == nullptr || !value->is_object()) return nullptr;
  for (const auto& [key, entry] : value->as_object())
    if (entry.kind() != kind) return nullptr;
  return &value->as_object();
}

std::string fingerprintOf(const JsonValue& answer) {
  // A missing or non-string "fingerprint" gives an empty text, which is then compared with the
  // backend's current stamp like any other.
  const std::string* text = answer.get_string("fingerprint");
  return text ? *text : std::string();
}

}  // namespace

std::unique_ptr<RepeatingTimer> makeQtRepeatingTimer(std::chrono::milliseconds interval,
                                                     std::function<void()> tick) {
  return std::make_unique<QtRepeatingTimer>(interval, std::move(tick));
}

std::shared_ptr<NodeProbeCoordinator> NodeProbeCoordinator::create(
    std::shared_ptr<NodeProbeBackend> backend, NodeProbeCoordinatorOptions options) {
  // The constructor is private and std::make_shared cannot reach it. Owning the object through a
  // shared_ptr is required because startJob calls shared_from_this and start takes weak_from_this.
  return std::shared_ptr<NodeProbeCoordinator>(
      new NodeProbeCoordinator(std::move(backend), std::move(options)));
}

NodeProbeCoordinator::NodeProbeCoordinator(std::shared_ptr<NodeProbeBackend> backend,
                                           NodeProbeCoordinatorOptions options)
    : backend_(std::move(backend)),
      options_(std::move(options)),
      message_(L("正在读取订阅节点…", "Reading subscription nodes…")) {
  // The defaults are filled in once here, so startJob and start can call these options without
  // checking. The clock is instead checked on every call in now().
  if (!options_.timer) options_.timer = makeQtRepeatingTimer;
  if (!options_.jobs) options_.jobs = startThreadJob;
}

ProbeTime NodeProbeCoordinator::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

void NodeProbeCoordinator::changed() const {
  if (onChange) onChange();
}

void NodeProbeCoordinator::startJob(ProbeWork work) {
  // The job starter receives a strong reference, which keeps the coordinator alive until the job's
  // last posted step has run.
  options_.jobs(shared_from_this(), std::move(work));
}

bool NodeProbeCoordinator::chainEnabled() const {
  const JsonValue* enabled = chain_.get("enabled");
  return enabled != nullptr && enabled->is_bool() && enabled->as_bool();
}

void NodeProbeCoordinator::start() {
  stopped_ = false;
  // The old timer is destroyed first, so a second start never leaves two timers ticking. With
  // intervalMinutes 3, the interval is 3 × 60 = 180 s.
  timer_.reset();
  timer_ = options_.timer(std::chrono::seconds(intervalMinutes * 60),
                          [weak = weak_from_this()] {
                            // The tick holds the coordinator weakly, so the timer alone never
                            // keeps it alive; once it is gone, a tick does nothing.
                            if (auto coordinator = weak.lock()) coordinator->detect();
                          });
  detect();
}

void NodeProbeCoordinator::stop() {
  // stopped_ is set before anything else, so steps already queued by a running job return at once.
  // backend_->stop then ends a helper that is still running.
  stopped_ = true;
  timer_.reset();
  backend_->stop();
}

bool NodeProbeCoordinator::detect() {
  // Only one job may run at a time, so no two jobs ever rebuild or mark rows_ concurrently.
  if (stopped_ || checking_ || downloading_) return false;
  checking_ = true;
  for (NodeMeasurement& row : rows_) row.indicator = NodeIndicator::testing;
  message_ = L("正在检测延迟与可用性…", "Testing latency and availability…");
  changed();
  startJob([backend = backend_](const ProbePost& post) {
    // The result sits in a shared_ptr so that the copyable step can carry it, and every copy
    // shares the same answer.
    auto result = std::make_shared<ProbeRunResult>(backend->run({"--latency"}));
    post([result](NodeProbeCoordinator& self) { self.finishRound(*result); });
  });
  return true;
}

void NodeProbeCoordinator::finishRound(const ProbeRunResult& result) {
  // roundCount_ below also counts rounds that failed, so the round number in the message grows on
  // failures too.
  if (stopped_) return;
  checking_ = false;
  ++roundCount_;
  if (!result.ok()) {
    for (NodeMeasurement& row : rows_) row.indicator = NodeIndicator::unknown;
    message_ = result.error().message;
    changed();
    return;
  }
  const JsonValue& answer = result.value();
  // The node files changed after the helper read them, so the answer describes a different node
  // list. The rows are dropped and, because checking_ is already false, detect starts a new round
  // right away.
  if (fingerprintOf(answer) != backend_->fingerprint()) {
    rows_.clear();
    message_ = L("订阅已变化，正在重新检测…", "Subscription changed, testing again…");
    changed();
    detect();
    return;
  }
  rebuildRows(answer);

  const JsonValue* pausedValue = answer.get("paused");
  bool paused = pausedValue != nullptr && pausedValue->is_bool() && pausedValue->as_bool();

  std::unordered_map<std::string_view, const JsonValue*> results;
  // The keys are views into answer, which outlives this function. If a name appears twice, the
  // later entry wins because the map slot is overwritten.
  if (const JsonArray* list = listOf(answer.get("results"), JsonValue::Kind::Object)) {
    results.reserve(list->size());
    for (const JsonValue& entry : *list)
      if (const std::string* name = entry.get_string("name")) results[*name] = &entry;
  }
  // Certificates apply only when every value of the object is an object; otherwise every row keeps
  // the certificate it had.
  const JsonObject* certificates = objectOf(answer.get("certificates"), JsonValue::Kind::Object);

  ProbeTime when = now();
  for (NodeMeasurement& row : rows_) {
    if (certificates != nullptr) {
      if (const JsonValue* record = certificates->get(row.name))
        row.certificate = NodeCertificate::fromJson(*record);
    }
    // While the helper reports paused, every row shows paused with no delay, and the latency
    // results are not read.
    if (paused) {
      row.indicator = NodeIndicator::paused;
      row.delay.reset();
      continue;
    }
    auto found = results.find(row.name);
    // A row without a result keeps its indicator and delay from before this point.
    if (found == results.end()) continue;
    const JsonValue& entry = *found->second;
    // Classification for a delay value: a missing or non-integral delay counts as 0 → failed; 300
    // → good; 301 → slow. A service error gives unknown whatever the delay.
    int64_t delay = integralNumber(entry.get("delay")).value_or(0);
    const JsonValue* serviceError = entry.get("service_error");
    if (serviceError != nullptr && serviceError->is_bool() && serviceError->as_bool())
      row.indicator = NodeIndicator::unknown;
    else if (delay < 1)
      row.indicator = NodeIndicator::failed;
    else if (delay > 300)
      row.indicator = NodeIndicator::slow;
    else
      row.indicator = NodeIndicator::good;
    // A service error with a delay of 120 still records 120 ms. A delay of 0 clears any earlier
    // delay.
    if (delay >= 1)
      row.delay = delay;
    else
      row.delay.reset();
    row.checkedAt = when;
  }

  if (paused) {
    message_ = L("代理未启动，自动检测暂停；仍可手工测下载速度。",
                 "Proxy is off, so auto testing is paused; you can still measure download speed "
                 "manually.");
  } else {
    // For example, the fourth round gives "Round 4 done · auto test every 3 min".
    std::string r = std::to_string(roundCount_), m = std::to_string(intervalMinutes);
    message_ = L("已完成第 " + r + " 轮检测 · 每 " + m + " 分钟自动检测",
                 "Round " + r + " done · auto test every " + m + " min");
  }
  changed();
}

void NodeProbeCoordinator::rebuildRows(const JsonValue& answer) {
  std::string fingerprint = fingerprintOf(answer);
  // Keys of their own: the old rows are moved out while the index is in use.
  std::unordered_map<std::string, size_t> index;
  // Old rows are reused only when this answer has the same fingerprint as the last accepted round.
  // After a node-list change, every row starts fresh.
  if (fingerprint == generation_) {
    index.reserve(rows_.size());
    // With duplicate names among the old rows, the first one is indexed, matching the comment.
    for (size_t i = 0; i < rows_.size(); ++i) index.emplace(rows_[i].name, i);  // first wins
  }
  const JsonObject* labels = objectOf(answer.get("labels"), JsonValue::Kind::String);
  const JsonArray* names = listOf(answer.get("names"), JsonValue::Kind::String);

  std::vector<NodeMeasurement> rows;
  if (names != nullptr) {
    rows.reserve(names->size());
    // Every fresh row of this round gets the same text, resolved once.
    std::optional<NodeCertificate> notChecked;
    // An old row moves to its name's first place; a name listed again copies
    // it from there (its title is the same name's too).
    std::vector<size_t> movedTo(index.empty() ? 0 : rows_.size(), SIZE_MAX);
    for (const JsonValue& entry : *names) {
      const std::string& name = entry.as_string();
      const JsonValue* label = labels != nullptr ? labels->get(name) : nullptr;
      // labels is null when any label is not a string, so then every title falls back to its name.
      std::string title = label != nullptr ? label->as_string() : name;
      auto found = index.find(name);
      if (found != index.end()) {
        size_t old = found->second;
        if (movedTo[old] == SIZE_MAX) {
          movedTo[old] = rows.size();
          rows.push_back(std::move(rows_[old]));
        } else {
          rows.push_back(rows[movedTo[old]]);
        }
        rows.back().title = std::move(title);
      } else {
        if (!notChecked) notChecked = NodeCertificate::notChecked();
        rows.push_back(NodeMeasurement::fresh(name, std::move(title), *notChecked));
      }
    }
  }
  // When "names" is missing or holds a non-string, rows_ becomes empty.
  rows_ = std::move(rows);
  const JsonValue* chain = answer.get("chain");
  // A missing or non-object "chain" becomes an empty object, so chainEnabled() gives false.
  chain_ = chain != nullptr && chain->is_object() ? *chain : JsonValue::object();
  generation_ = std::move(fingerprint);
}

bool NodeProbeCoordinator::download(const std::vector<std::string>& names) {
  // The check happens before filtering, so a busy coordinator refuses even names that have rows.
  if (stopped_ || checking_ || downloading_) return false;
  std::unordered_set<std::string_view> listed;
  listed.reserve(rows_.size());
  // The views point into rows_, which stays unchanged for the rest of this function. Duplicates in
  // names are kept, so ["a","a"] tests "a" twice.
  for (const NodeMeasurement& row : rows_) listed.insert(row.name);
  std::vector<std::string> kept;
  for (const std::string& name : names)
    if (listed.count(name) != 0) kept.push_back(name);
  if (kept.empty()) return false;

  downloading_ = true;
  std::unordered_set<std::string_view> chosen(kept.begin(), kept.end());
  for (NodeMeasurement& row : rows_) {
    if (chosen.count(row.name) == 0) continue;
    row.downloading = true;
    row.downloadError = false;
  }
  message_ = L("正在进行实际下载测速…", "Measuring real download speed…");
  changed();

  // The job keeps the generation it started with. Before each run it stops if the node files have
  // changed, yet it always posts finishDownloads, so downloading_ is cleared even after a break. k
  // counts from 1 for the "k/total" text.
  startJob([backend = backend_, names = std::move(kept),
            generation = generation_](const ProbePost& post) {
    size_t total = names.size();
    for (size_t k = 1; k <= total; ++k) {
      if (backend->fingerprint() != generation) break;
      const std::string& name = names[k - 1];
      auto result = std::make_shared<ProbeRunResult>(backend->run({"--node", name}));
      post([generation, name, result, k, total](NodeProbeCoordinator& self) {
        self.finishDownload(generation, name, *result, k, total);
      });
    }
    post([generation](NodeProbeCoordinator& self) { self.finishDownloads(generation); });
  });
  return true;
}

void NodeProbeCoordinator::finishDownload(const std::string& generation, const std::string& name,
                                          const ProbeRunResult& result, size_t k,
                                          size_t t) {
  // A result is dropped when the coordinator is stopped, when a later round accepted another node
  // list, or when the files have changed since the run. Its row then stays downloading until
  // finishDownloads clears it.
  if (stopped_ || generation_ != generation || backend_->fingerprint() != generation) return;
  auto row = std::find_if(rows_.begin(), rows_.end(),
                          [&](const NodeMeasurement& r) { return r.name == name; });
  // Only the first row with the name is updated.
  if (row == rows_.end()) return;
  row->downloading = false;
  row->downloadedAt = now();
  const JsonValue* speed = result.ok() ? result.value().get("megabytes_per_second") : nullptr;
  // A missing, non-numeric or zero speed marks the row with an error and keeps its earlier speed.
  // On success, downloadError stays false as download set it.
  if (speed != nullptr && speed->is_number() && speed->to_double() > 0)
    row->megabytesPerSecond = speed->to_double();
  else
    row->downloadError = true;
  std::string done = std::to_string(k) + "/" + std::to_string(t);
  message_ = L("下载测速 " + done + " 已完成", "Download test " + done + " done");
  changed();
}

void NodeProbeCoordinator::finishDownloads(const std::string& generation) {
  if (stopped_) return;
  downloading_ = false;
  // All rows are cleared here, including rows whose results were dropped above.
  for (NodeMeasurement& row : rows_) row.downloading = false;
  if (backend_->fingerprint() != generation) {
    // The node list changed during the tests, so a new latency round rebuilds the rows; detect
    // also sends the change notice.
    detect();
    return;
  }
  message_ = L("下载测速已完成 · 每节点使用 1 MB 样本", "Download test done · 1 MB sample per node");
  changed();
}

}  // namespace qorvane::ui
