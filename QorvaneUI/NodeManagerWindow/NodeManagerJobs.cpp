/*
 * Builds node-manager helper commands, runs them and reads their output. runNodeManager puts the
 * arguments together for the core home folder, runs the helper and parses its output.
 * shellJobStarter wraps that call as a background job on the shell's runJob and delivers the reply
 * to a callback.
 */
#include "QorvaneUI/NodeManagerWindow/NodeManagerJobs.h"

#include <utility>

#include "QorvaneUI/Shell/Jobs.h"

namespace qorvane::ui {

NodeManagerReply readNodeManagerReply(const RunResult& run) {
  NodeManagerReply reply;
  auto parsed = parse_json(run.out);
  if (parsed.ok() && parsed->is_object()) reply.object = std::move(parsed).value();
  // The object is kept even for a nonzero exit status, so callers can read its "error".
  reply.ok = run.status == 0 && reply.object.has_value();
  return reply;
}

std::vector<std::string> nodeManagerArguments(const std::vector<std::string>& words,
                                              const std::string& home) {
  std::vector<std::string> arguments{"node-manager"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  arguments.push_back("--home");
  arguments.push_back(home);
  return arguments;
}

NodeManagerReply runNodeManager(const NodeManagerJob& job) {
  const std::string& home = coreHome();
  return readNodeManagerReply(
      runCommand(helperPath(home), nodeManagerArguments(job.words, home), job.input, job.limit));
}

namespace {

// What a job holds on to: the window it answers.
struct Kept {
  std::shared_ptr<void> owner;
};

}  // namespace

NodeManagerJobStarter shellJobStarter(std::weak_ptr<void> owner) {
  return
      [owner = std::move(owner)](NodeManagerJob job, std::function<void(NodeManagerReply)> done) {
        // Locking turns the weak owner into a strong reference held for the life of the job; if
        // the owner is already gone, the pointer is null.
        auto kept = std::make_shared<Kept>(Kept{owner.lock()});
        bool started = runJob(
            kept, [job = std::move(job)] { return runNodeManager(job); },
            [done](Kept&, NodeManagerReply reply) { done(std::move(reply)); });
        // When runJob refuses to start, done is called right away with a default reply: ok false
        // and no object.
        if (!started) done(NodeManagerReply{});
      };
}

}  // namespace qorvane::ui
