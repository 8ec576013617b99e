/*
 * A scripted HTTP or HTTPS test server built on httplib. Tests register answers per path, or a
 * fallback, and every request is recorded before it is answered. A shared State, held through
 * shared_ptr so that handlers and body providers keep it alive, holds the answers, the request log
 * and the stop flag, while a single catch-all handler serves every method. Answers can be plain
 * bodies or shaped ones: delayed, chunked, patterned, endless or cut off. The order of use is
 * on/otherwise, then start or start_on, then requests or waits, then stop; after stop the server
 * cannot start again.
 */
#include "support/http_server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/test_certs.h"

namespace qorvane::testing {

namespace {

// Header names are compared without regard to case.
bool same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// httplib adds these to the received headers; they were not sent by the client.
bool added_by_httplib(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Returns the first match, or an empty string when the header is absent; has_header tells
    // absence apart from an empty value.
    if (same_name(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

ScriptedAnswer ScriptedAnswer::text(std::string body, int status) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

ScriptedAnswer ScriptedAnswer::json(std::string body, int status) {
  ScriptedAnswer a = text(std::move(body), status);
  a.content_type = "application/json";
  return a;
}

ScriptedAnswer ScriptedAnswer::redirect(std::string location, int status) {
  ScriptedAnswer a;
  a.status = status;
  // A redirect carries no body, only the Location header.
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

ScriptedAnswer ScriptedAnswer::bytes(size_t size) {
  ScriptedAnswer a;
  a.content_type = "application/octet-stream";
  a.pattern_bytes = size;
  return a;
}

std::string ScriptedAnswer::pattern(size_t size, size_t offset) {
  std::string text(size, '\0');
  // Byte i is the letter at (offset + i) mod 26, so pieces made at any offset join into the same
  // stream as the whole; e.g. pattern(3, 25) gives "zab".
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (offset + i) % 26);
  return text;
}

// A non-zero pattern_bytes takes precedence over body.
size_t ScriptedAnswer::body_size() const { return pattern_bytes > 0 ? pattern_bytes : body.size(); }

namespace {

// A fixed answer is shared by every request it answers, never copied.
using SharedAnswer = std::shared_ptr<const ScriptedAnswer>;
using SharedResponder = std::function<SharedAnswer(const RecordedRequest&)>;

// Whole alphabets of the pattern; a piece that fits is written straight from it.
constexpr size_t kPatternBlock = 26 * 2048;

SharedResponder sharing(Responder responder) {
  return [responder = std::move(responder)](const RecordedRequest& request) {
    // The responder runs once per request, and its answer is wrapped so that body writers running
    // after the handler returns can still use it.
    return std::make_shared<const ScriptedAnswer>(responder(request));
  };
}

const std::string& pattern_block() {
  // Built once, on first use: 2048 alphabets, 53248 bytes.
  static const std::string block = ScriptedAnswer::pattern(kPatternBlock);
  return block;
}

}  // namespace

struct TestServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::string, SharedResponder> answers;
  SharedResponder fallback;
  std::vector<RecordedRequest> log;

  std::mutex stop_mutex;
  std::condition_variable stop_signal;
  bool stopping = false;

  // Sleeps unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(stop_mutex);
    // wait_for returns true when stopping was seen, so the result is true only when the full delay
    // passed.
    return !stop_signal.wait_for(lock, delay, [&] { return stopping; });
  }
};

TestServer::TestServer() : state_(std::make_shared<State>()) { server_ = std::make_unique<httplib::Server>(); }

TestServer::TestServer(const TestCertificate& leaf) : state_(std::make_shared<State>()), tls_(true) {
  // The callback runs inside the constructor, so capturing the leaf by reference is safe.
  server_ = std::make_unique<httplib::SSLServer>([&leaf](SSL_CTX& ctx) {
    // Anything older than TLS 1.2 is refused. If any step fails, the callback returns false, which
    // leaves the server invalid, and prepare_start reports that.
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(&ctx, leaf.cert()) != 1) return false;
    if (SSL_CTX_use_PrivateKey(&ctx, leaf.key()) != 1) return false;
    for (const auto& c : leaf.chain()) {
      if (SSL_CTX_add1_chain_cert(&ctx, c.get()) != 1) return false;
    }
    return true;
  });
}

TestServer::~TestServer() { stop(); }

void TestServer::on(const std::string& path, ScriptedAnswer answer) {
  SharedAnswer shared = std::make_shared<const ScriptedAnswer>(std::move(answer));
  std::lock_guard lock(state_->mutex);
  // Assigning replaces any earlier answer registered for the same path.
  state_->answers[path] = [shared](const RecordedRequest&) { return shared; };
}

void TestServer::on(const std::string& path, Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->answers[path] = sharing(std::move(responder));
}

void TestServer::otherwise(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = sharing(std::move(responder));
}

void TestServer::install_handlers() {
  // The handler keeps its own reference to State, so handlers still running can reach it whatever
  // happens to the server object.
  std::shared_ptr<State> state = state_;
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.target = req.target;
    record.path = req.path;
    record.body = req.body;
    // Only headers the client actually sent are recorded.
    for (const auto& [name, value] : req.headers) {
      if (!added_by_httplib(name)) record.headers.emplace_back(name, value);
    }
    SharedResponder responder;
    {
      std::lock_guard lock(state->mutex);
      state->log.push_back(record);
      // The raw target path, still percent-encoded, is looked up first and the decoded path
      // second; e.g. a request for /a%20b matches a key "/a%20b" before "/a b".
      std::string raw_path = req.target.substr(0, req.target.find('?'));
      auto it = state->answers.find(raw_path);
      if (it == state->answers.end()) it = state->answers.find(req.path);
      responder = it != state->answers.end() ? it->second : state->fallback;
    }
    // Notified after the lock is released, so that woken waiters of wait_for_requests can take the
    // mutex at once.
    state->arrived.notify_all();

    // With no answer for the path and no fallback, the client gets 404 "no scripted answer".
    SharedAnswer answer = responder ? responder(record)
                                    : std::make_shared<const ScriptedAnswer>(
                                          ScriptedAnswer::text("no scripted answer\n", 404));
    // If stop cuts the delay short, the request is answered with 503 instead.
    if (answer->delay_before_headers.count() > 0 && !state->pause(answer->delay_before_headers)) {
      res.status = 503;
      return;
    }
    res.status = answer->status;
    std::string content_type = answer->content_type;
    for (const auto& [name, value] : answer->headers) {
      // A Content-Type among the extra headers replaces content_type, and is passed only with the
      // body, so it is not sent twice.
      if (same_name(name, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    const size_t size = answer->body_size();
    const bool shaped = answer->pattern_bytes > 0 || answer->chunked || answer->endless ||
                        answer->delay_between_chunks.count() > 0 || answer->close_after_bytes != SIZE_MAX ||
                        answer->chunk_size < size;
    // A plain answer sends the whole body at once with its length.
    if (!shaped) {
      res.set_content(answer->body, content_type);
      return;
    }
    // A chunk_size of 0 is treated as 1, so each piece moves forward by at least one byte.
    const size_t step = std::max<size_t>(answer->chunk_size, 1);
    // Writes the piece at `offset`; false ends the response early (the connection is dropped).
    // (httplib's sized sink has no done(); the chunked one needs it to send the last chunk.)
    auto write_piece = [answer, state, step, size](size_t offset, httplib::DataSink& sink) {
      // Returning false once close_after_bytes is reached drops the connection, so the client sees
      // a short body.
      if (offset >= answer->close_after_bytes) return false;
      // No delay comes before the first piece.
      if (offset > 0 && answer->delay_between_chunks.count() > 0 && !state->pause(answer->delay_between_chunks))
        return false;
      if (answer->endless) {
        static const std::string kOneByte = "x";
        const std::string& body = answer->body.empty() ? kOneByte : answer->body;
        // The body repeats forever from offset mod its length; e.g. with body "abc" and step 2,
        // offset 5 gives at 2, and n = 1 writes "c".
        size_t at = offset % body.size();
        size_t n = std::min({step, body.size() - at, answer->close_after_bytes - offset});
        return sink.write(body.data() + at, n);
      }
      // n is the smallest of the step, the rest of the body, and the bytes left before the cutoff.
      size_t n = std::min({step, size - offset, answer->close_after_bytes - offset});
      if (answer->pattern_bytes == 0) {
        if (n > 0 && !sink.write(answer->body.data() + offset, n)) return false;
      } else if (n <= kPatternBlock - offset % 26) {
        if (!sink.write(pattern_block().data() + offset % 26, n)) return false;
      } else {
        // One write per piece, so that a chunk is still `chunk_size` bytes.
        if (!sink.write(ScriptedAnswer::pattern(n, offset).data(), n)) return false;
      }
      // A chunked body ends after its last piece; an endless body never does.
      if (answer->chunked && offset + n >= size) sink.done();
      return true;
    };
    if (answer->chunked || answer->endless) {
      // Chunked and endless bodies have no known length, so they use the chunked provider.
      res.set_chunked_content_provider(content_type, write_piece);
    } else {
      // The sized provider sends Content-Length as size, even when close_after_bytes cuts the body
      // off earlier.
      res.set_content_provider(size, content_type, [write_piece](size_t offset, size_t, httplib::DataSink& sink) {
        return write_piece(offset, sink);
      });
    }
  };
  // "." does not match a newline, so match any character explicitly.
  const std::string any = "[\\s\\S]*";
  // The same handler serves every method and every path.
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
  // Short idle waits keep stop() prompt when a client holds a keep-alive connection.
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(5, 0);
  // Sixteen workers let slow or delayed answers run while other requests are served.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // The library's default reuses ports (SO_REUSEPORT), so a second listener
  // could share a fixed port with this one; reuse addresses only, as every
  // core and the port probe do.
  server_->set_socket_options([](socket_t fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
}

void TestServer::prepare_start() {
  // stop resets server_, so a stopped server cannot start again.
  if (!server_) throw std::runtime_error("TestServer cannot be started again after stop()");
  if (!server_->is_valid()) throw std::runtime_error("TestServer: the TLS context could not be set up");
  install_handlers();
}

void TestServer::start() {
  if (running_) return;
  prepare_start();
  // A failed bind gives a value that is not positive, and start_bound rejects it.
  start_bound(server_->bind_to_any_port("127.0.0.1"));
}

void TestServer::start_on(uint16_t port) {
  if (running_) return;
  prepare_start();
  start_bound(server_->bind_to_port("127.0.0.1", port) ? port : -1);
}

void TestServer::start_bound(int port) {
  if (port <= 0) throw std::runtime_error("TestServer: cannot bind 127.0.0.1");
  port_ = static_cast<uint16_t>(port);
  // The socket listens already, so clients may connect before the thread runs.
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  running_ = true;
  // httplib's stop() does nothing until the accept loop runs, so a quick stop would hang the join.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::stop() {
  if (!running_) return;
  {
    std::lock_guard lock(state_->stop_mutex);
    // stopping is set under its mutex before the notify, so every paused handler wakes and ends
    // its delay.
    state_->stopping = true;
  }
  state_->stop_signal.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  running_ = false;
}

std::string TestServer::url(const std::string& path) const { return url_for_host("127.0.0.1", path); }

std::string TestServer::url_for_host(const std::string& host, const std::string& path) const {
  // port_ is 0 until a start succeeds.
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

size_t TestServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->log.size();
}

std::vector<RecordedRequest> TestServer::requests_for(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
    // The decoded path must match exactly; the query is ignored.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool TestServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts every request in the log, including earlier ones, until count is reached; returns false
  // on timeout.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

void TestServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

}  // namespace qorvane::testing
