// The file side of the routing rules window: loads config.yaml and the rules
// backup, and saves a new state as one transaction (core check, atomic
// writes, apply and verify, everything put back on any failure).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "QorvaneUI/RoutingRules/RoutingDocument.h"
#include "QorvaneUI/RoutingRules/RoutingModel.h"
#include "runtime/writer_lock.h"

namespace qorvane::ui {

class RoutingStore {
 public:
  // Checks a complete configuration file with the core.
  using Validate = std::function<RoutingResult<void>(const std::string& file)>;
  // Makes the running core load the file and proves that it runs the state.
  using Apply =
      std::function<RoutingResult<void>(const std::string& file, const RoutingState& state)>;
  // Whether the core runs now.
  using Running = std::function<bool()>;

  struct Saved {
    std::string text;      // the new config.yaml, the caller's next expected source
    bool applied = false;  // the core ran and now runs the new rules
  };

  RoutingStore(std::string directory, Validate validate, Apply apply, Running running);

  const std::string& directory() const { return directory_; }

  RoutingResult<RoutingDocument> load() const;
  std::string backupURL() const;
  // The state of the rules backup; nothing is written.
  RoutingResult<RoutingState> loadBackup() const;
  // Blocking: the core check and the apply can take half a minute each, and
  // another change of the runtime folder is waited for up to `wait`.
  // `expectedSource` is the config.yaml text the caller last loaded or saved.
  RoutingResult<Saved> save(const RoutingState& state, const std::string& expectedSource,
                            std::chrono::milliseconds wait = runtime::writer_wait()) const;

 private:
  std::string path(const char* name) const;

  std::string directory_;
  Validate validate_;
  Apply apply_;
  Running running_;
};

// The store over coreHome with the core's own check, apply and running test.
std::shared_ptr<RoutingStore> makeRoutingStore();

// A random (version 4) UUID in its 36-character upper-case form.
std::string newUuidText();

}  // namespace qorvane::ui
