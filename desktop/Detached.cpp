/*
 * Starts a program detached in a new session with other descriptors closed, and hands its process
 * id to a background thread for reaping.
 */
#include "desktop/Detached.h"

#include <thread>

#include "base/process.h"

namespace qorvane::desktop {

bool startDetachedProgram(const std::string& program, const std::vector<std::string>& arguments) {
  DetachedStart setup;
  setup.new_session = true;
  setup.close_other_descriptors = true;
  StartResult started = start_detached(program, arguments, setup);
  if (!started.ok()) return false;
  std::thread([pid = started.pid] { reap_child(pid); }).detach();
  return true;
}

}  // namespace qorvane::desktop
