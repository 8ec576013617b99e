// Starting outside programs: one process-running core with options, the
// helper's deadline runner on top of it, and the start of detached children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorvane {

// How one of the child's three standard streams is connected.
enum class ChildInput { null_device, bytes, inherit };
enum class ChildErrors { null_device, merged, separate, inherit };
enum class StopSignal {
  kill,                 // SIGKILL, then reaped
  terminate_then_kill,  // SIGTERM, up to stop_grace for it to end, SIGKILL, then reaped
  // SIGTERM and return at once; a background reaper sends SIGKILL after
  // stop_grace to whatever is left and collects the child. The result is
  // timed_out with neither exited nor signal set.
  terminate_detached,
};

struct ProcessResult;
struct ProcessOptions;

// Stops a run from another thread. stop() marks the handle for good and sends
// SIGTERM to the child (its group, when the run made one) while it runs. The
// runner records the child under the handle's lock as it starts it and
// forgets it under the same lock before reaping it, so the signal never
// reaches a reused process id; a run whose handle is already stopped starts
// nothing and reports cancelled.
class ProcessStopHandle {
 public:
  void stop();
  bool stopped() const;

 private:
  friend ProcessResult run_process(const std::string&, const std::vector<std::string>&,
                                   const ProcessOptions&);
  mutable std::mutex mutex_;
  bool stopped_ = false;
  pid_t pid_ = -1;  // the running child, -1 when none
  bool group_ = false;
};

struct ProcessOptions {
  ChildInput input = ChildInput::null_device;
  std::string input_bytes;  // written to the child's standard input when input is bytes, then closed
  ChildErrors errors = ChildErrors::null_device;

  // Time limit measured from the start; none waits for the child without limit.
  std::optional<std::chrono::milliseconds> deadline;
  std::chrono::milliseconds poll_interval{20};
  StopSignal stop = StopSignal::kill;
  std::chrono::milliseconds stop_grace{2000};  // between SIGTERM and SIGKILL
  // Polled with the child; when it gives true the child is stopped as at the deadline.
  std::function<bool()> cancelled;
  // Another thread's way to stop this run (see ProcessStopHandle); may be shared by runs.
  std::shared_ptr<ProcessStopHandle> stop_handle;

  // Child leads a new process group and every signal goes to that group.
  bool process_group = false;
  bool new_session = false;  // setsid() in the child; also makes a new group
  std::string working_folder;  // empty: the caller's working folder

  // Each entry sets (value) or removes (none) one variable of the inherited environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // Closes every descriptor above 2 in the child, not only the close-on-exec
  // ones, for callers that cannot vouch for all they hold.
  bool close_other_descriptors = false;
  // A descriptor of the caller, above 2, that the child keeps under the same
  // number (what it shares, a lock held through it for one, goes along); the
  // caller's own stays close-on-exec. -1: none. Not with
  // close_other_descriptors.
  int passed_descriptor = -1;

  // After the child is reaped, how long the output is still read; a
  // descendant that keeps the pipe open must not hold the caller. None: until end of file.
  std::optional<std::chrono::milliseconds> output_grace = std::chrono::milliseconds(2000);

  // Called on the calling thread at each poll while the child runs, before
  // the deadline is tested, with the output captured so far (standard output,
  // with standard error when merged). Not called once the child has ended.
  std::function<void(const std::string& output_so_far)> observer;
};

struct ProcessResult {
  bool started = false;
  int start_error = 0;        // errno of the failed start (also a failed pipe or thread)
  std::string output;         // standard output, with standard error when merged
  std::string error_output;   // standard error when separate
  bool output_complete = false;  // every output stream was read to its end
  bool read_failed = false;      // a read error ended the capture
  bool exited = false;           // ended by exit and its status was collected
  int code = 0;                  // exit code when exited
  int signal = 0;                // ending signal when killed by one
  bool timed_out = false;        // the deadline struck (or polling the child failed) and it was stopped
  bool cancelled = false;  // the cancelled poll gave true and the child was stopped, or the
                           // stop handle was already stopped and nothing started
  bool wait_failed = false;      // polling the child failed (so timed_out is set without a deadline)
};

// Runs program (argv[0] = program, no shell, no PATH search) with arguments and
// waits as the options say. Safe to call from several threads at once.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const ProcessOptions& options);

// The helper's name for the record of run_with_deadline.
using RunOutcome = ProcessResult;

// Standard input and error on the null device, output captured, SIGKILL to
// the child at the deadline, or as soon as cancelled (when set) gives true.
// Never fails; a start failure is a run that did not end normally. The
// output is empty when reading it failed.
RunOutcome run_with_deadline(const std::string& program, const std::vector<std::string>& arguments,
                             unsigned deadline_seconds,
                             const std::function<bool()>& cancelled = {});

// A child started without waiting: descriptors become its standard streams
// (-1: the null device). The caller's descriptors stay open and owned by it.
struct DetachedStart {
  int output_fd = -1;
  int error_fd = -1;
  bool new_session = false;
  bool process_group = false;  // leads a new process group (new_session makes one anyway)
  std::string working_folder;
  // As in ProcessOptions.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  bool close_other_descriptors = false;
  // SIGKILL to the child when the thread that started it ends (the kernel's
  // parent-death signal follows that thread, not the process): start from a
  // thread that outlives the child. A child whose starter is already gone
  // exits before its program runs.
  bool die_with_starter = false;
};

// Gives the pid or the errno of the failed start.
struct StartResult {
  pid_t pid = -1;
  int error = 0;
  bool ok() const { return pid > 0; }
};
StartResult start_detached(const std::string& program, const std::vector<std::string>& arguments,
                           const DetachedStart& setup);

// Waits for a child of this process, retrying when interrupted; the raw status or none.
std::optional<int> reap_child(pid_t pid);

// SIGTERM, up to grace for it to end, SIGKILL, then reaps; the raw status or none.
std::optional<int> stop_and_reap(pid_t pid, std::chrono::milliseconds grace, bool whole_group = false);

}  // namespace qorvane
