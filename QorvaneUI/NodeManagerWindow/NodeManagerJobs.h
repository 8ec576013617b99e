// The node manager's helper runs: every list, read, conversion, save and
// delete is one `node-manager` run whose whole output must be one JSON object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QorvaneUI/Shell/CoreShell.h"
#include "base/json.h"

namespace qorvane::ui {

// How urgent a job is: reads and lists serve the window in the background,
// conversions, saves, deletes and imports answer a click.
enum class JobQuality { utility, userInitiated };

struct NodeManagerJob {
  std::vector<std::string> words;    // after "node-manager", before "--home"
  std::optional<std::string> input;  // standard input; none leaves it the application's own
  double limit = 10;                 // seconds until the helper is stopped
  JobQuality quality = JobQuality::utility;
};

struct NodeManagerReply {
  bool ok = false;                  // exit status 0 and the whole output one JSON object
  std::optional<JsonValue> object;  // the object, also on failure (it carries "error")
};

// Reads a finished run: only a top-level object counts, so the runner's own
// texts (launch failure, time-out) give no object.
NodeManagerReply readNodeManagerReply(const RunResult& run);

// The argument vector: "node-manager", the words, "--home" and home.
std::vector<std::string> nodeManagerArguments(const std::vector<std::string>& words,
                                              const std::string& home);

// Runs the helper's node-manager for the runtime folder and reads its reply.
// Blocks for at most the job's limit; never on the GUI thread.
NodeManagerReply runNodeManager(const NodeManagerJob& job);

// Starts a job and hands its reply to done on the GUI thread.
using NodeManagerJobStarter =
    std::function<void(NodeManagerJob job, std::function<void(NodeManagerReply)> done)>;

// Jobs on the shell's job helper: runNodeManager on a thread of its own, the
// reply handed to done on the GUI thread, owner kept alive until then (it
// is only watched between jobs). A job that cannot start answers at once
// with no reply, so its action shows its own failure.
NodeManagerJobStarter shellJobStarter(std::weak_ptr<void> owner);

}  // namespace qorvane::ui
