// Local HTTP/HTTPS test server on 127.0.0.1 with scripted answers per path and a record of every
// request it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qorvane::testing {

class TestCertificate;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;    // "GET", "PUT", ...
  std::string target;    // raw request target, e.g. "/proxies/a%2Fb?x=1"
  std::string path;      // percent-decoded path without the query
  HeaderList headers;    // received headers (names as sent; order sorted case-insensitively)
  std::string body;      // request body

  // First value of header `name` (case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
  // True when header `name` is present (case-insensitive).
  bool has_header(const std::string& name) const;
};

// How the server answers one request.
struct ScriptedAnswer {
  int status = 200;
  HeaderList headers;                                  // extra headers; a "Content-Type" here replaces the default
  std::string body;
  size_t pattern_bytes = 0;                            // instead of `body`: this many bytes of a repeating pattern, made as they are sent
  std::string content_type = "text/plain";
  bool chunked = false;                                // Transfer-Encoding: chunked instead of Content-Length
  size_t chunk_size = 16384;                           // bytes per write (chunk) of the body
  std::chrono::milliseconds delay_before_headers{0};   // wait before anything is sent
  std::chrono::milliseconds delay_between_chunks{0};   // wait between body writes
  size_t close_after_bytes = SIZE_MAX;                 // drop the connection after this many body bytes
  bool endless = false;                                // `body` (not empty) sent again and again, chunked,
                                                       // until the client goes away

  // 200 (or `status`) with `body` as text/plain.
  static ScriptedAnswer text(std::string body, int status = 200);
  // `status` with `body` as application/json.
  static ScriptedAnswer json(std::string body, int status = 200);
  // A redirect (`status` 301/302/303/307/308) to `location`, which may be another server's url().
  static ScriptedAnswer redirect(std::string location, int status = 302);
  // `size` bytes of a repeating pattern ("abc...zabc..."), sent as application/octet-stream and
  // never held whole, so a large body costs nothing per request.
  static ScriptedAnswer bytes(size_t size);
  // `size` bytes of that pattern from `offset` on, for comparing what a client received.
  static std::string pattern(size_t size, size_t offset = 0);
  // The body's length: `pattern_bytes` when set, else the size of `body`.
  size_t body_size() const;
};

// Computes an answer from the request (for per-method answers, counters, echoes).
using Responder = std::function<ScriptedAnswer(const RecordedRequest&)>;

// HTTP or HTTPS server on 127.0.0.1, port chosen by the system. Paths without an answer get 404.
// A path is looked up first by the raw target path (before the "?"), then by its decoded form.
// Methods answered: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS (httplib answers others, e.g.
// CONNECT, with 400 and they are not recorded).
class TestServer {
 public:
  // Plain HTTP server (not started).
  TestServer();
  // HTTPS server presenting `leaf` and its chain (not started).
  explicit TestServer(const TestCertificate& leaf);
  // Stops the server.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers every request for `path` (any method) with `answer`; replaces an earlier one.
  void on(const std::string& path, ScriptedAnswer answer);
  // Answers every request for `path` with what `responder` returns (called on a server thread).
  void on(const std::string& path, Responder responder);
  // Answer for paths that have none (default: 404 "no scripted answer").
  void otherwise(Responder responder);

  // Binds 127.0.0.1:0 and starts serving (once per object); throws std::runtime_error when it cannot.
  void start();
  // The same on a fixed port (a "FixedPorts" test's 9090 or 7890).
  void start_on(uint16_t port);
  // Stops serving, cutting slow answers short, and joins the server thread; idempotent.
  void stop();
  // True between start() and stop().
  bool running() const { return running_; }

  // The bound port (0 before start()).
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // Same with another host name in the URL (e.g. "localhost"; the server still listens on 127.0.0.1).
  std::string url_for_host(const std::string& host, const std::string& path = "/") const;
  // True for an HTTPS server.
  bool tls() const { return tls_; }

  // Copy of every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Number of requests received so far.
  size_t request_count() const;
  // Requests whose decoded path equals `path`.
  std::vector<RecordedRequest> requests_for(const std::string& path) const;
  // Waits until at least `count` requests arrived; false on timeout.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Forgets the recorded requests.
  void clear_requests();

 private:
  struct State;
  void install_handlers();
  void prepare_start();
  void start_bound(int port);

  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  uint16_t port_ = 0;
  bool tls_ = false;
  bool running_ = false;
};

}  // namespace qorvane::testing
