// The main program's reach outside itself: the command runner for scripts
// and system tools, the runtime folder and the core's files in it, and the
// client of the core's REST controller. Everything here blocks; workers call
// it, and the quick file tests may run on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appcore/command.h"
#include "base/json.h"
#include "base/result.h"
#include "net/http_client.h"

namespace qorvane::app {

// The chain proxy's exit node in the core's configuration: never a node of
// the menu's own.
inline constexpr char kChainExit[] = "ZOMRA_CHAIN_EXIT";

// A command's outcome: the merged output (invalid UTF-8 replaced by U+FFFD)
// and the exit status; -1 with "Could not run: ..." when it could not start
// (also -1 when a signal ended it), -2 with "Command timed out" at the limit.
using appcore::CommandOutput;

// Runs program (absolute path) with arguments, standard input on the null
// device, in the runtime folder when it exists. At the limit the child's
// whole process group is killed and reaped.
CommandOutput run_command(const std::string& program, const std::vector<std::string>& arguments,
                          unsigned timeout);

// The runtime folder (computed once per process).
const std::string& config_dir();

// The trimmed text of .api-secret, empty when it cannot be read. Read anew on every call.
std::string read_controller_secret();

// Whether .mihomo.pid names a live process; when the file exists but cannot
// be read, whether the controller answers "/version" within 1 s.
bool core_running();

// Whether config.yaml has a top-level "tun:" key.
bool tun_enabled();

// An HTTP client with one limit over each whole request and an optional
// proxy; without one it connects directly, whatever the environment says.
class HttpAgent {
 public:
  HttpAgent(unsigned timeout, std::optional<std::string> proxy);
  // Every status is an answer; only transport failures and the limit fail.
  Result<net::HttpResponse, net::HttpError> send(const net::HttpRequest& request) const;

 private:
  net::HttpOptions options_;
};

HttpAgent http_agent(unsigned timeout, std::optional<std::string> proxy = std::nullopt);

// GET of "http://127.0.0.1:9090" + path with the bearer secret when there
// is one; the body of a 2xx answer when it is UTF-8, else none.
std::optional<std::string> controller_request(const std::string& path, unsigned timeout);

// controller_request, then the body as one JSON document.
std::optional<JsonValue> controller_get_json(const std::string& path, unsigned timeout);

}  // namespace qorvane::app
