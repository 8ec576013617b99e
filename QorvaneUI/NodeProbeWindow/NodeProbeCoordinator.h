// The model behind the node submenu's state marks and the Node Speed Test
// window: one row per node the helper lists, a latency round at start, every
// 180 seconds and on request, download tests one node at a time, and a
// change notice after every change a viewer shows. A fingerprint of the node
// files taken before each helper run throws away results that belong to a
// node list that has since changed.
//
// Every member is used on the GUI thread. Rounds and download jobs run the
// backend off it and post their results back; a job keeps the coordinator
// alive until it ends, the timer holds it weakly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QorvaneUI/NodeProbeWindow/NodeProbeBackend.h"
#include "QorvaneUI/NodeProbeWindow/NodeProbeRecords.h"
#include "base/json.h"

namespace qorvane::ui {

class NodeProbeCoordinator;

// A repeating timer; destroying it stops it.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
};
using RepeatingTimerFactory = std::function<std::unique_ptr<RepeatingTimer>(
    std::chrono::milliseconds interval, std::function<void()> tick)>;

// A step a job hands back to the GUI thread.
using ProbeStep = std::function<void(NodeProbeCoordinator&)>;
// Queues a step on the GUI thread after the job's earlier ones.
using ProbePost = std::function<void(ProbeStep)>;
// A job's work: runs off the GUI thread, touches only the backend.
using ProbeWork = std::function<void(const ProbePost&)>;
// Starts work holding the coordinator until its last step has run.
using ProbeJobStarter = std::function<void(std::shared_ptr<NodeProbeCoordinator>, ProbeWork)>;

struct NodeProbeCoordinatorOptions {
  std::function<ProbeTime()> clock;  // empty: the system clock
  RepeatingTimerFactory timer;       // empty: a QTimer on the GUI thread
  ProbeJobStarter jobs;              // empty: a thread per job (the UI module's job helper)
};

class NodeProbeCoordinator : public std::enable_shared_from_this<NodeProbeCoordinator> {
 public:
  // Minutes between automatic rounds.
  static constexpr int intervalMinutes = 3;

  static std::shared_ptr<NodeProbeCoordinator> create(std::shared_ptr<NodeProbeBackend> backend,
                                                      NodeProbeCoordinatorOptions options = {});

  // Called after every change a viewer shows.
  std::function<void()> onChange;

  const std::vector<NodeMeasurement>& rows() const { return rows_; }
  bool checking() const { return checking_; }
  bool downloading() const { return downloading_; }
  int roundCount() const { return roundCount_; }
  // The status line, in the language of the moment it was set.
  const std::string& message() const { return message_; }
  // The chain settings of the last accepted round.
  const JsonValue& chain() const { return chain_; }
  // chain()'s "enabled" when it is a bool, else false.
  bool chainEnabled() const;
  bool stopped() const { return stopped_; }
  const std::string& generation() const { return generation_; }
  NodeProbeBackend& backend() const { return *backend_; }

  // Automatic rounds every 180 s, and one at once.
  void start();
  // Stops for good: no timer, the backend stopped, late results dropped.
  void stop();
  // Starts a latency round; false when stopped, checking or downloading.
  bool detect();
  // Starts download tests of the listed names that have rows; false when it
  // did not start.
  bool download(const std::vector<std::string>& names);

 private:
  NodeProbeCoordinator(std::shared_ptr<NodeProbeBackend> backend,
                       NodeProbeCoordinatorOptions options);

  ProbeTime now() const;
  void changed() const;
  void startJob(ProbeWork work);

  void finishRound(const ProbeRunResult& result);
  void rebuildRows(const JsonValue& answer);
  void finishDownload(const std::string& generation, const std::string& name,
                      const ProbeRunResult& result, size_t k, size_t t);
  void finishDownloads(const std::string& generation);

  std::shared_ptr<NodeProbeBackend> backend_;
  NodeProbeCoordinatorOptions options_;
  std::vector<NodeMeasurement> rows_;
  bool checking_ = false;
  bool downloading_ = false;
  int roundCount_ = 0;
  std::string message_;
  JsonValue chain_ = JsonValue::object();
  std::unique_ptr<RepeatingTimer> timer_;
  bool stopped_ = false;
  std::string generation_;
};

// The production timer: a QTimer living on the calling (GUI) thread, so it
// also fires while a menu runs its own loop.
std::unique_ptr<RepeatingTimer> makeQtRepeatingTimer(std::chrono::milliseconds interval,
                                                     std::function<void()> tick);

}  // namespace qorvane::ui
