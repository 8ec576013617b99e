// The stand-in as a process: signals, start-up failures, the log file, and
// the run-time fault switches.
#include "standin.h"

namespace standin_test {
namespace {

// Leaves 127.0.0.1:port in TIME_WAIT as a core's own listener does: it
// reuses addresses, accepts a connection and closes its side first.
void leave_in_time_wait(uint16_t port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  int client = connect_loopback(port);
  ASSERT_GE(client, 0);
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  EXPECT_EQ(read_to_end(client), "");  // its end of the connection, then ours
  ::close(client);
  ::close(listener);
}

// Whether a listener that reuses nothing can bind 127.0.0.1:port.
bool binds_without_reuse(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return bound;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_STANDIN();
    core.write_config(core.header() + "rules:\n  - MATCH,DIRECT\n");
  }
  Core core;
};

TEST_F(ProcessTest, TermAndIntEndItWithinASecond) {
  for (int sig : {SIGTERM, SIGINT}) {
    Core c;
    c.write_config(c.header() + "rules:\n  - MATCH,REJECT-DROP\n");
    c.start();
    // An open connection does not hold the core up.
    int held = connect_loopback(c.mixed_port);
    ASSERT_GE(held, 0);
    send_all(held, "CONNECT held.test:443 HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(c.wait_for_log("--> held.test:443").empty());
    auto took = c.signal_and_wait(sig, 1000ms);
    ::close(held);
    ASSERT_TRUE(took.has_value()) << "signal " << sig;
    EXPECT_FALSE(c.running());
  }
}

TEST_F(ProcessTest, LogGoesToStandardOutputLineByLine) {
  core.start();
  // The port accepts a moment before its line is written; then read while
  // the core runs: every line is there, whole.
  ASSERT_FALSE(core.wait_for_log("RESTful API listening at").empty());
  ASSERT_FALSE(core.wait_for_log("proxy listening at").empty());
  std::string log = core.log_text();
  EXPECT_NE(log.find("RESTful API listening at: 127.0.0.1:" + std::to_string(core.controller_port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(core.mixed_port)),
            std::string::npos)
      << log;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
}

// Both listeners reuse addresses: a port that the probe of free ports calls
// free, though a listener like theirs left it in TIME_WAIT, can be bound.
TEST_F(ProcessTest, ListensOnPortsLeftInTimeWait) {
  for (uint16_t port : {core.controller_port, core.mixed_port}) {
    leave_in_time_wait(port);
    EXPECT_FALSE(binds_without_reuse(port)) << port << " is not held";
  }
  core.start();
  EXPECT_TRUE(qorvane::testing::wait_for_port(core.mixed_port, 10s)) << core.log_text();
  EXPECT_EQ(core.api("GET", "/version").status, 200);
  EXPECT_EQ(core.log_text().find("level=error"), std::string::npos) << core.log_text();
}

// Neither listener reuses ports: a second core on a running core's ports
// listens on neither, says why, and every connection still reaches the first.
TEST_F(ProcessTest, ASecondCoreOnTheSamePortsListensOnNeither) {
  core.start();
  Core second;
  second.controller_port = core.controller_port;
  second.mixed_port = core.mixed_port;
  second.secret = "second-secret";
  second.write_config(second.header() + "rules:\n  - MATCH,DIRECT\n");
  second.start({}, 0);
  for (const auto& [listener, port] : std::vector<std::pair<std::string, uint16_t>>{
           {"External controller listen error", core.controller_port},
           {"Start Mixed(http+socks) server error", core.mixed_port}}) {
    std::string line = listener + ": listen tcp 127.0.0.1:" + std::to_string(port) +
                       ": bind: address already in use";
    EXPECT_FALSE(second.wait_for_log(line, 10s).empty()) << line << "\n" << second.log_text();
  }
  // A port shared with the second core would answer some of these 401.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(core.api("GET", "/version").status, 200) << i;
}

TEST_F(ProcessTest, NoMixedPortWhenItIsZero) {
  core.write_config("mixed-port: 0\nexternal-controller: 127.0.0.1:" + std::to_string(core.controller_port) +
                    "\nsecret: " + core.secret + "\n");
  core.start();
  EXPECT_EQ(core.log_text().find("Mixed(http+socks)"), std::string::npos);
  EXPECT_EQ(core.get_json("/configs").get("mixed-port")->to_int64(), 0);
}

TEST_F(ProcessTest, InvalidConfigurationEndsTheRun) {
  core.write_config(core.header() + "rules:\n  - MATCH,Nowhere\n");
  core.start({}, 0);
  auto status = core.wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(core.log_text().find("level=fatal msg=\"Parse config error:"), std::string::npos) << core.log_text();
}

TEST_F(ProcessTest, FaultSwitchIgnoresSigterm) {
  core.start({{"MIHOMO_STANDIN_IGNORE_SIGTERM", "1"}});
  EXPECT_FALSE(core.signal_and_wait(SIGTERM, 1500ms).has_value());
  EXPECT_TRUE(core.running());
  EXPECT_EQ(core.api("GET", "/version").status, 200);
  EXPECT_TRUE(core.signal_and_wait(SIGKILL, 2000ms).has_value());
}

TEST_F(ProcessTest, FaultSwitchExitsAtOnce) {
  core.start({{"MIHOMO_STANDIN_EXIT", "3"}}, 0);
  auto status = core.wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_FALSE(qorvane::testing::port_accepts(core.controller_port));
}

TEST_F(ProcessTest, FaultSwitchKeepsTheControllerClosed) {
  core.start({{"MIHOMO_STANDIN_NO_CONTROLLER", "1"}}, core.mixed_port);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(core.running());
  EXPECT_FALSE(qorvane::testing::port_accepts(core.controller_port));
  EXPECT_TRUE(qorvane::testing::port_accepts(core.mixed_port));
}

}  // namespace
}  // namespace standin_test
