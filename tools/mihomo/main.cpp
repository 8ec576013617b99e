// mihomo: a stand-in for the proxy core, for builds and tests where the real
// core is not available. It checks configurations, serves the REST
// controller and the mixed port on loopback, and routes by the rules; it does
// not speak the proxy protocols (see README.md).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "controller.h"
#include "engine.h"
#include "log.h"
#include "mixed.h"

namespace {

using namespace standin;

// Printed by -v.
constexpr const char* kVersion = "v1.19.0-standin";

// Fault switches for tests; a switch is on when set to a non-empty value other than "0".
std::string env(const char* name) {
  // An unset variable and an empty one read the same.
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool env_on(const char* name) {
  std::string v = env(name);
  return !v.empty() && v != "0";
}

// The _set fields record that an override was given, even an empty one, so "-secret=" clears a
// configured secret.
struct Args {
  std::string dir;
  std::string file;
  std::string ext_ctl;
  std::string secret;
  bool ext_ctl_set = false;
  bool secret_set = false;
  bool test = false;
  bool version = false;
  bool geodata_mode = false;
};

void usage(FILE* out) {
  std::fprintf(out,
               "Usage of mihomo:\n"
               "  -d string\n\tset configuration directory\n"
               "  -ext-ctl string\n\toverride external controller address\n"
               "  -f string\n\tspecify configuration file\n"
               "  -m\tset geodata mode\n"
               "  -secret string\n\toverride secret for RESTful API\n"
               "  -t\ttest configuration and exit\n"
               "  -v\tshow current version of mihomo\n");
}

// Go-style flags: -x, --x, -x=value, -x value; parsing stops at the first
// argument that is not a flag.
int parse_args(int argc, char** argv, Args& args) {
  // Returns -1 to go on, 0 after help, and 2 on a bad flag. For example, "--f=a.yaml" loses its
  // dashes and splits at the first '=' into name "f" and value "a.yaml".
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    // A lone "-" or any argument not starting with a dash ends parsing, and the arguments after it
    // are ignored.
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Boolean flags take a value only through '=', so "-t false" sets test and then stops parsing
    // at "false".
    auto bool_flag = [&](bool& target) {
      if (!has_value) {
        target = true;
        return true;
      }
      if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
        target = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                 value == "False") {
        target = false;
      } else {
        std::fprintf(stderr, "invalid boolean value \"%s\" for -%s\n", value.c_str(), name.c_str());
        usage(stderr);
        return false;
      }
      return true;
    };
    auto string_flag = [&](std::string& target) {
      if (!has_value) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
          usage(stderr);
          return false;
        }
        // Without '=', the next argument is consumed as the value, so a trailing "-d" fails.
        value = argv[++i];
      }
      target = value;
      return true;
    };
    bool ok = true;
    if (name == "t") ok = bool_flag(args.test);
    else if (name == "v") ok = bool_flag(args.version);
    else if (name == "m") ok = bool_flag(args.geodata_mode);
    else if (name == "d") ok = string_flag(args.dir);
    else if (name == "f") ok = string_flag(args.file);
    else if (name == "ext-ctl") ok = args.ext_ctl_set = string_flag(args.ext_ctl);
    else if (name == "secret") ok = args.secret_set = string_flag(args.secret);
    else if (name == "h" || name == "help") {
      usage(stderr);
      return 0;
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      usage(stderr);
      return 2;
    }
    if (!ok) return 2;
  }
  return -1;
}

// Only "." and a leading "./" are trimmed, so "../x" becomes cwd/../x. If getcwd fails, the path
// is returned as given.
std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string rel = path;
  if (rel == ".") return cwd;
  if (rel.rfind("./", 0) == 0) rel = rel.substr(2);
  return std::string(cwd) + "/" + rel;
}

void sleep_seconds(double seconds) {
  // Zero, negatives, NaN and infinity are ignored. atof of an unset variable gives 0, so there is
  // no sleep.
  if (!(seconds > 0) || !std::isfinite(seconds)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A plain file name, so the switch cannot reach outside the -d folder.
bool plain_name(const std::string& name) {
  // Rejects names such as "a/b" and "..", so the result stays a direct child of home.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// What a real core does to rule data it finds wanting: drop it or fetch a new copy.
void apply_data_faults(const std::string& home) {
  // A failed unlink, for example on a missing file, is ignored.
  std::string victim = env("MIHOMO_STANDIN_CHECK_DELETE");
  if (plain_name(victim)) {
    ::unlink((home + "/" + victim).c_str());
  }
  std::string replace = env("MIHOMO_STANDIN_CHECK_REPLACE");
  if (!replace.empty()) {
    std::string name = replace, source;
    // The value is split at the first '=' into a file name and a source path. Without '=', the
    // whole value is the name and fixed text is written.
    size_t eq = replace.find('=');
    if (eq != std::string::npos) {
      name = replace.substr(0, eq);
      source = replace.substr(eq + 1);
    }
    if (plain_name(name)) {
      std::string bytes = "stand-in core replaced this rule data\n";
      if (!source.empty()) {
        std::ifstream in(source, std::ios::binary);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        bytes = buffer.str();
      }
      // Creates the file or truncates the existing one.
      std::ofstream out(home + "/" + name, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
  }
}

// Command-line values win over the file and are reapplied on every reload.
void apply_overrides(Config& config, const Args& args) {
  if (args.ext_ctl_set) config.external_controller = args.ext_ctl;
  if (args.secret_set) config.secret = args.secret;
}

int run_check(const Args& args, const std::string& home, const std::string& file) {
  // The sleep comes before the failure switch, so a slow failing check can be produced.
  sleep_seconds(std::atof(env("MIHOMO_STANDIN_CHECK_SLEEP").c_str()));
  if (env_on("MIHOMO_STANDIN_CHECK_FAIL")) {
    log_error("stand-in fault switch MIHOMO_STANDIN_CHECK_FAIL is on");
    std::printf("configuration file %s test failed\n", file.c_str());
    return 1;
  }
  LoadOptions options;
  options.geodata_mode = args.geodata_mode;
  options.keep_nodes = false;
  LoadResult result = load_config_file(file, home, options);
  // Faults are applied after loading, so this check reads the original data and only later runs
  // see the changed files.
  apply_data_faults(home);
  if (!result.config) {
    log_error(result.error);
    std::printf("configuration file %s test failed\n", file.c_str());
    return 1;
  }
  std::printf("configuration file %s test is successful\n", file.c_str());
  return 0;
}

int run_core(const Args& args, const std::string& home, const std::string& file) {
  // An out-of-range status becomes 1, so "0", "300" and "abc" all exit with 1.
  if (std::string code = env("MIHOMO_STANDIN_EXIT"); !code.empty()) {
    int status = std::atoi(code.c_str());
    if (status <= 0 || status > 255) status = 1;
    log_error("stand-in fault switch MIHOMO_STANDIN_EXIT: exiting at once");
    std::fflush(stdout);
    // _exit skips stdio flushing, hence the fflush just before it.
    _exit(status);
  }

  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE, ignored just above, makes writes to closed sockets return an error instead of ending
  // the process. The signals added here are waited for below.
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  // With this switch on, SIGTERM is discarded and only SIGINT ends the process.
  if (env_on("MIHOMO_STANDIN_IGNORE_SIGTERM")) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    sigaddset(&waited, SIGTERM);
  }
  // Every thread inherits the mask; the main thread takes the signals.
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);

  log_info("Start initial configuration in progress");
  auto started = std::chrono::steady_clock::now();
  LoadOptions options;
  options.read_providers = true;
  options.geodata_mode = args.geodata_mode;
  LoadResult first = load_config_file(file, home, options);
  // A load failure at startup is fatal and exits with status 1.
  if (!first.config) {
    log_fatal("Parse config error: " + first.error);
    std::fflush(stdout);
    _exit(1);
  }
  apply_overrides(*first.config, args);
  // Messages from here on follow the configured level.
  set_log_level(first.config->log_level);

  Engine engine(first.config);
  MixedServer mixed(engine);
  mixed.apply(*first.config);

  // An empty payload reloads from path, while a non-empty one is parsed as text under the current
  // config's path. Returns the error text, or an empty string on success. On failure nothing is
  // applied and the running configuration stays.
  auto reload = [&](const std::string& path, const std::string& payload) -> std::string {
    log_info("Start initial configuration in progress");
    LoadResult next = payload.empty() ? load_config_file(path, home, options)
                                      : load_config_text(payload, engine.config()->path, home, options);
    if (!next.config) {
      log_error("Parse config error: " + next.error);
      return next.error;
    }
    // Same order as at startup: overrides, log level, engine, then the mixed port.
    apply_overrides(*next.config, args);
    set_log_level(next.config->log_level);
    engine.apply(next.config);
    mixed.apply(*next.config);
    log_info("Initial configuration complete");
    return "";
  };
  Controller controller(engine, reload, env_on("MIHOMO_STANDIN_RULES_AS_WRITTEN"));
  if (env_on("MIHOMO_STANDIN_NO_CONTROLLER")) {
    log_warning("stand-in fault switch MIHOMO_STANDIN_NO_CONTROLLER: the controller stays closed");
  } else if (!first.config->external_controller.empty()) {
    controller.start(first.config->external_controller);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log_info("Initial configuration complete, total time: " + std::to_string(took.count()) + "ms");

  for (;;) {
    int sig = 0;
    // A failed sigwait is simply retried.
    if (sigwait(&waited, &sig) != 0) continue;
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  // Threads are mid-relay; end at once rather than unwinding them.
  std::fflush(stdout);
  // Exits with 0 for both SIGINT and SIGTERM.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  int status = parse_args(argc, argv, args);
  // Only -1 means continue. Help and flag errors return their status here.
  if (status >= 0) return status;
  if (args.version) {
    std::printf("Mihomo Meta %s linux %s with stand-in core (no proxy protocols)\n", kVersion,
#if defined(__x86_64__)
                "amd64"
#elif defined(__aarch64__)
                "arm64"
#else
                "unknown"
#endif
    );
    return 0;
  }
  std::string home;
  if (!args.dir.empty()) {
    home = absolute(args.dir);
  } else {
    const char* h = std::getenv("HOME");
    // With HOME unset, this gives "/.config/mihomo".
    home = std::string(h ? h : "") + "/.config/mihomo";
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Trailing slashes were trimmed above, but a bare "/" is kept. Without -f, the file is
  // config.yaml inside home.
  std::string file = args.file.empty() ? home + "/config.yaml" : absolute(args.file);
  // The check returns a status, while run_core ends through _exit and never returns normally.
  if (args.test) {
    int rc = run_check(args, home, file);
    std::fflush(stdout);
    return rc;
  }
  return run_core(args, home, file);
}
