// Running the bundled stand-in core in tests: a private folder, free loopback
// ports, raw HTTP to its controller and mixed port, and its log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace standin_test {

using namespace std::chrono_literals;
using qorvane::JsonValue;
using qorvane::testing::EnvChanges;
using qorvane::testing::TempDir;

inline std::string core_path() { return std::string(QORVANE_BUNDLE_CONTENTS) + "/MacOS/mihomo"; }
inline std::string geodata(const std::string& variant, const std::string& name) {
  return std::string(QORVANE_TEST_DATA) + "/geodata/" + variant + "/" + name;
}

// The stand-in's own tests make no sense against a real core bundled in its place.
inline bool bundled_core_is_standin() {
  static const bool standin = [] {
    auto r = qorvane::testing::run_program(core_path(), {"-v"});
    return r.ok() && r.out.find("-standin") != std::string::npos;
  }();
  return standin;
}

#define SKIP_UNLESS_STANDIN()                                                      \
  do {                                                                             \
    if (!::standin_test::bundled_core_is_standin())                                \
      GTEST_SKIP() << "the bundled mihomo is not the stand-in core";               \
  } while (0)

inline void copy_file(const std::string& from, const std::string& to) {
  auto bytes = qorvane::testing::read_file(from);
  ASSERT_TRUE(bytes.has_value()) << from;
  qorvane::testing::write_file(to, *bytes);
}

// Copies the three rule-data files of a fixture variant ("good", ...) into `dir`.
inline void install_geodata(const std::string& dir, const std::string& variant = "good") {
  for (const char* name : {"geoip.dat", "geosite.dat", "country.mmdb"}) {
    auto bytes = qorvane::testing::read_file(geodata(variant, name));
    if (bytes) qorvane::testing::write_file(dir + "/" + name, *bytes);
  }
}

// Nine levels of nine aliases in under 1 KB: each level stands for nine of
// the one below, the last for 9^9 values. Its form is "map", "sequence" or
// "merge" (a map of nine merge keys' sources).
inline std::string alias_levels(const std::string& form) {
  std::string text = form == "sequence" ? "l0: &l0 [x]\n" : "l0: &l0 {v: x}\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string name = "l" + std::to_string(level), below = "*l" + std::to_string(level - 1);
    std::string items;
    for (char key = 'a'; key < 'a' + 9; ++key) {
      if (!items.empty()) items += ", ";
      items += form == "map" ? std::string(1, key) + ": " + below : below;
    }
    if (form == "map")
      items = "{" + items + "}";
    else if (form == "sequence")
      items = "[" + items + "]";
    else
      items = "{<<: [" + items + "]}";
    text += name + ": &" + name + " " + items + "\n";
  }
  return text;
}

// What the stand-in reads at most, the helper's own ceilings: a
// configuration or provider file, and a rule-data file.
inline constexpr uint64_t kConfigCeiling = uint64_t{64} << 20;
inline constexpr uint64_t kRuleDataCeiling = uint64_t{128} << 20;

// A file of `size` zero bytes that takes no room on disk.
inline void write_sparse_file(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path;
  ::close(fd);
}

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;

  std::optional<JsonValue> json() const {
    auto parsed = qorvane::parse_json(body);
    if (!parsed) return std::nullopt;
    return *parsed;
  }
};

inline int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline std::string read_to_end(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

inline HttpReply parse_reply(const std::string& raw) {
  HttpReply reply;
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/", 0) != 0 || end == std::string::npos) return reply;
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  return reply;
}

// One HTTP/1.1 request with the target sent exactly as given.
inline HttpReply http(uint16_t port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& headers = {}, const std::optional<std::string>& body = {}) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  if (body) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;
  send_all(fd, request);
  std::string raw = read_to_end(fd);
  ::close(fd);
  return parse_reply(raw);
}

// First match of `pattern` in `text`: the capture groups ("" for a group that took no part); nothing when no match.
inline std::optional<std::vector<std::string>> regex_search(const std::string& pattern, const std::string& text) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_MULTILINE,
                                 &code, &offset, nullptr);
  if (re == nullptr) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
  std::optional<std::vector<std::string>> out;
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    uint32_t captures = 0;
    pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &captures);
    std::vector<std::string> groups;
    // Every group of the pattern, also the trailing ones that took no part.
    for (int i = 0; i <= static_cast<int>(captures); ++i) {
      if (i >= rc || ov[2 * i] == PCRE2_UNSET) groups.emplace_back();
      else groups.push_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    out = groups;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return out;
}

// The route tester's two log patterns, as it applies them to each line.
inline const char* kAcceptedPattern =
    R"re(\[TCP\] (\S+) --> (\S+) match (\w+)(?:\((.*)\))? using ([^\["]+?)(?:\[(.*)\])?"\s*$)re";
inline const char* kDialErrorPattern =
    R"re(\[TCP\] dial (\S+) \(match (\w+)(?:/([^)]*))?\) (\S+) --> (\S+) error: (.*)"\s*$)re";

// Lines of `log` that contain `needle`.
inline std::vector<std::string> lines_with(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// One stand-in core in its own folder with its own loopback ports.
class Core {
 public:
  Core() : dir_("standin") {
    controller_port = qorvane::testing::free_loopback_port();
    mixed_port = qorvane::testing::free_loopback_port();
    while (mixed_port == controller_port) mixed_port = qorvane::testing::free_loopback_port();
  }
  ~Core() {
    kill_now();
    // Sanitizer builds of the core report into its log.
    std::string log = log_text();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const TempDir& dir() const { return dir_; }
  std::string home() const { return dir_.path(); }
  std::string config_path() const { return dir_.file("config.yaml"); }
  std::string log_path() const { return dir_.file("mihomo.log"); }

  // The keys every test core needs: its ports, its secret and info logging.
  std::string header(const std::string& log_level = "info") const {
    return "mixed-port: " + std::to_string(mixed_port) + "\nexternal-controller: 127.0.0.1:" +
           std::to_string(controller_port) + "\nsecret: " + secret + "\nlog-level: " + log_level +
           "\nmode: rule\nallow-lan: false\n";
  }
  void write_config(const std::string& text) const { dir_.write("config.yaml", text, 0600); }

  // Starts `mihomo -d HOME -f config.yaml` with output appended to mihomo.log,
  // and waits until the controller (or, with `wait_for` set, that port) accepts.
  void start(const EnvChanges& env = {}, std::optional<uint16_t> wait_for = std::nullopt) {
    int log = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    qorvane::DetachedStart setup;
    setup.output_fd = log;
    setup.error_fd = log;
    setup.process_group = true;
    setup.close_other_descriptors = true;
    setup.environment.assign(env.begin(), env.end());
    qorvane::StartResult started =
        qorvane::start_detached(core_path(), {"-d", home(), "-f", config_path()}, setup);
    ::close(log);
    ASSERT_TRUE(started.ok()) << "cannot start " << core_path() << ": errno " << started.error;
    pid_ = started.pid;
    uint16_t port = wait_for.value_or(controller_port);
    if (port != 0) {
      ASSERT_TRUE(qorvane::testing::wait_for_port(port, 10s)) << "core did not listen; log:\n" << log_text();
    }
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = status;
      pid_ = -1;
      return false;
    }
    return r == 0;
  }

  // Sends `sig` and waits up to `limit` for the core to end; the time it took, or nothing.
  std::optional<std::chrono::milliseconds> signal_and_wait(int sig, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto start = std::chrono::steady_clock::now();
    ::kill(pid_, sig);
    while (std::chrono::steady_clock::now() - start < limit) {
      if (!running()) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Waits for the core to exit on its own; its wait status, or nothing after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      if (!running()) return exit_status_;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      qorvane::reap_child(pid_);
      pid_ = -1;
    }
  }

  HttpReply api(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
                bool auth = true) const {
    std::vector<std::string> headers;
    if (auth) headers.push_back("Authorization: Bearer " + secret);
    return http(controller_port, method, target, headers, body);
  }

  JsonValue get_json(const std::string& target) const {
    HttpReply r = api("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto j = r.json();
    EXPECT_TRUE(j.has_value()) << target << ": " << r.body;
    if (!j) return JsonValue();
    return std::move(*j);
  }

  std::string log_text() const { return qorvane::testing::read_file(log_path()).value_or(""); }

  // Polls the log until a line contains `needle`; that line, or "" after `limit`.
  std::string wait_for_log(const std::string& needle, std::chrono::milliseconds limit = 3s) const {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto found = lines_with(log_text(), needle);
      if (!found.empty()) return found.front();
      if (std::chrono::steady_clock::now() - start > limit) return "";
      std::this_thread::sleep_for(20ms);
    }
  }

  uint16_t controller_port = 0;
  uint16_t mixed_port = 0;
  std::string secret = "test-secret";

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int exit_status_ = 0;
};

// Runs `mihomo -t -d DIR -f FILE`.
inline qorvane::testing::ProgramResult check(const std::string& dir, const std::string& file,
                                             const EnvChanges& env = {}) {
  qorvane::testing::RunOptions options;
  options.env = env;
  options.timeout = 30s;
  auto r = qorvane::testing::run_program(core_path(), {"-t", "-d", dir, "-f", file}, options);
  EXPECT_EQ((r.out + r.err).find("Sanitizer"), std::string::npos) << r.describe();
  EXPECT_EQ((r.out + r.err).find("runtime error:"), std::string::npos) << r.describe();
  return r;
}

}  // namespace standin_test
