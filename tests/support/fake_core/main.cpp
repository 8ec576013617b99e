// qorvane-fake-core: a stand-in for a running proxy core in process tests. It listens on loopback
// ports, answers one tiny HTTP request per connection and ends on SIGTERM. See support/fake_core.h.
//
//   qorvane-fake-core [--listen PORT]... [--ports-from-config] [--ignore-sigterm]
//                     [--listen-delay-ms N] [--exit-after-ms N] -- CORE-ARGUMENTS...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The handler stores the signal number here, so zero means keep running, and the exit line can
// tell SIGTERM from SIGINT.
volatile sig_atomic_t g_stop = 0;  // the signal that ends the run

void on_signal(int sig) { g_stop = sig; }

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Flushing each line lets a test that reads a pipe see every event as it happens, instead of
  // when the buffer fills.
  std::fflush(stdout);
}

// The port after the last ":" of a "key: value" line's value, e.g. external-controller: 127.0.0.1:9090.
int port_of(const std::string& value) {
  std::string v = value;
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '"' || v.back() == '\'')) v.pop_back();
  size_t colon = v.rfind(':');
  std::string digits = colon == std::string::npos ? v : v.substr(colon + 1);
  size_t start = digits.find_first_not_of(" \"'");
  // A value made only of spaces and quotes gives 0, which the caller skips.
  if (start == std::string::npos) return 0;
  return std::atoi(digits.c_str() + start);
}

std::vector<int> ports_from_config(const std::string& file) {
  std::vector<int> ports;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"external-controller:", "mixed-port:"}) {
      // rfind from position 0 matches only at the start of the line, so indented keys are not
      // read.
      if (line.rfind(key, 0) == 0) {
        int port = port_of(line.substr(std::strlen(key)));
        if (port > 0) ports.push_back(port);
      }
    }
  }
  return ports;
}

int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Listening is on loopback only; if the port is already in use, bind fails and the caller ends
  // the run with status 1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void answer(int client) {
  // The two-second receive timeout keeps a silent client from blocking the single accept loop for
  // long.
  timeval tv{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buffer[4096];
  size_t head_end = std::string::npos;
  // Reads until the blank line that ends the headers, and gives up once the request passes 64 KiB.
  while (head_end == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;  // a bare port probe
    request.append(buffer, static_cast<size_t>(n));
    head_end = request.find("\r\n\r\n");
  }
  if (head_end == std::string::npos) return;
  // Read a small body so closing does not reset the connection before the answer is read.
  size_t length = 0;
  // The header is searched for after a line break, so the request line is never taken as it; only
  // these two spellings are recognised, and only inside the head.
  for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
    size_t at = request.find(name);
    if (at != std::string::npos && at < head_end) length = std::strtoul(request.c_str() + at + std::strlen(name), nullptr, 10);
  }
  // Bodies up to 1 MiB are drained; with a larger stated length, nothing more is read.
  while (request.size() < head_end + 4 + length && length < 1 << 20) {
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string line = request.substr(0, request.find("\r\n"));
  say("fake core: request " + line);
  std::string method = line.substr(0, line.find(' '));
  // The target is the text between the first two spaces; the path drops the query, e.g. "PUT
  // /configs?x=1 HTTP/1.1" gives /configs.
  std::string target = line.size() > method.size() ? line.substr(method.size() + 1) : "";
  target = target.substr(0, target.find(' '));
  std::string path = target.substr(0, target.find('?'));
  std::string status = "404 Not Found", body = "{\"message\":\"Resource not found\"}";
  if (method == "GET" && path == "/version") {
    status = "200 OK";
    body = "{\"version\":\"v1.18.0-fake\"}";
  } else if (method == "PUT" && path == "/configs") {
    status = "204 No Content";
    body.clear();
  }
  std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> ports;
  bool from_config = false, ignore_term = false;
  long listen_delay_ms = 0, exit_after_ms = -1;
  // Both loops share i. The first reads the program's own flags and stops at "--" or at the first
  // unknown argument; the second scans the rest as core arguments.
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--listen" && i + 1 < argc) {
      ports.push_back(std::atoi(argv[++i]));
    } else if (a == "--ports-from-config") {
      from_config = true;
    } else if (a == "--ignore-sigterm") {
      ignore_term = true;
    } else if (a == "--listen-delay-ms" && i + 1 < argc) {
      listen_delay_ms = std::atol(argv[++i]);
    } else if (a == "--exit-after-ms" && i + 1 < argc) {
      exit_after_ms = std::atol(argv[++i]);
    } else {
      break;
    }
  }
  std::string config;
  bool version = false, check = false;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-v") version = true;
    if (a == "-t") check = true;
    if (a == "-f" && i + 1 < argc) config = argv[++i];
  }
  // When both -v and -t are given, -v wins; in either case no port is opened.
  if (version) {
    say("Mihomo Meta v1.18.0-fake linux amd64 with go1.22.0");
    return 0;
  }
  if (check) {
    say("configuration file " + config + " test is successful");
    return 0;
  }
  // Ports from the config are used only together with -f; without a file, only the --listen ports
  // apply.
  if (from_config && !config.empty()) {
    for (int p : ports_from_config(config)) ports.push_back(p);
  }

  struct sigaction sa {};
  sa.sa_handler = ignore_term ? SIG_IGN : on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  // SIGINT is always handled, even with --ignore-sigterm.
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);

  // The start time is taken after argument parsing, so exit_after_ms counts from here and includes
  // the listen delay.
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // A signal during the delay cuts the wait short; the ports are still bound, but the main loop
  // then ends at once.
  say("fake core: started");
  while (!g_stop && elapsed_ms() < listen_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<pollfd> listeners;
  for (int port : ports) {
    int fd = listen_on(port);
    // The first port that fails ends the run with status 1; listeners already opened close when
    // the process exits.
    if (fd < 0) {
      std::fprintf(stderr, "fake core: listen failed on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
      return 1;
    }
    listeners.push_back({fd, POLLIN, 0});
    say("fake core: listening on 127.0.0.1:" + std::to_string(port));
  }
  while (!g_stop) {
    if (exit_after_ms >= 0 && elapsed_ms() >= exit_after_ms) break;
    // Both the 50 ms timeout and a signal (poll then returns -1) lead back to the checks of g_stop
    // and exit_after_ms.
    int ready = ::poll(listeners.data(), listeners.size(), 50);
    if (ready <= 0) continue;
    for (auto& l : listeners) {
      if ((l.revents & POLLIN) == 0) continue;
      int client = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Connections are answered one at a time on this thread, so a slow client delays every port.
      answer(client);
      ::close(client);
    }
  }
  // Tests of code that stops a core see which signal it sent.
  say(g_stop == SIGTERM  ? "fake core: exiting on SIGTERM"
      : g_stop == SIGINT ? "fake core: exiting on SIGINT"
                         : "fake core: exiting");
  for (auto& l : listeners) ::close(l.fd);
  return 0;
}
