// How the node probes run the helper's node-speed command: the backend
// interface the coordinator talks to, and the one implementation that runs
// the helper as a child process and stamps its answer with a fingerprint of
// the node files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QorvaneUI/Shell/UserError.h"
#include "base/json.h"
#include "base/process.h"
#include "base/result.h"

namespace qorvane::ui {

// The answer object of one helper run, or the message to show.
using ProbeRunResult = Result<JsonValue, RoutingError>;

class NodeProbeBackend {
 public:
  virtual ~NodeProbeBackend() = default;
  // Runs node-speed with these options after --home; the answer object, or
  // the message to show. Blocks; called on worker threads.
  virtual ProbeRunResult run(const std::vector<std::string>& arguments) = 0;
  // Changes whenever the node list or the chain settings file changes. Any thread.
  virtual std::string fingerprint() = 0;
  // Cancels for good: a running helper is terminated, later runs fail.
  virtual void stop() = 0;
};

class LocalNodeProbeBackend : public NodeProbeBackend {
 public:
  // directory: the runtime folder. helper: the program to run; empty means
  // the shell's helper path for directory, found at each run.
  explicit LocalNodeProbeBackend(std::string directory, std::string helper = {});

  // The child: "node-speed", "--home", directory, then arguments; standard
  // output read, standard error dropped, standard input the application's,
  // no time limit.
  ProbeRunResult run(const std::vector<std::string>& arguments) override;
  // stamp("providers/nodes.yaml") + "|" + stamp(".zomra-chain.json").
  std::string fingerprint() override;
  void stop() override;

  // "inode:mtime:size" of a file below the directory ("0:0.0:0" when it
  // cannot be read); the time in seconds in the shortest fixed notation that
  // reads back as the same double.
  std::string fileStamp(const std::string& name) const;

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  std::string helper_;
  // The running helper and the cancelled mark, under one lock.
  std::shared_ptr<ProcessStopHandle> stopHandle_ = std::make_shared<ProcessStopHandle>();
};

// Shortest fixed-notation text of a double that reads back as the same
// value, never with an exponent, ".0" added when whole.
std::string shortestFixed(double value);

}  // namespace qorvane::ui
