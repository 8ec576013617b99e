/*
 * Sets up a runtime folder with a link to the bundle's core and the "good" rule-data fixtures,
 * then starts the core there in the background through BackgroundProcess and blocks until the
 * given loopback port accepts.
 */
#include "support/bundled_core.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

namespace qorvane::testing {

std::string bundled_core_path() {
  return std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/mihomo";
}

void prepare_core_home(const std::string& home) {
  // Throws std::filesystem_error, a std::runtime_error, when "mihomo" already exists in `home`.
  std::filesystem::create_symlink(bundled_core_path(), home + "/mihomo");
  for (const char* name : {"geoip.dat", "geosite.dat", "country.mmdb"}) {
    // Overwriting lets a second call on the same folder replace the three fixtures instead of
    // failing.
    std::filesystem::copy_file(std::string(QORVANE_TEST_DATA) + "/geodata/good/" + name,
                               home + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

RunningCore::RunningCore(const std::string& home, const std::string& config, const std::string& log,
                         uint16_t port)
    : process_(bundled_core_path(), {"-d", home, "-f", config}, {}, log) {
  // process_ is fully constructed by now, so throwing here still runs its destructor.
  if (!wait_for_port(port, std::chrono::seconds(10))) {
    throw std::runtime_error("the core did not listen on " + std::to_string(port) + "; log:\n" +
                             read_file(log).value_or(""));
  }
}

}  // namespace qorvane::testing
