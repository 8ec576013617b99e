/*
 * Runs one HTTP exchange through a libcurl easy handle and turns the outcome into an HttpResponse
 * or a classified HttpError. http_request configures the handle from HttpOptions. The callbacks
 * on_body, on_header and on_progress share one Transfer record: they collect the body, track the
 * latest status line, and set flags when the body overflows, the final headers end, the caller
 * cancels or data stalls. Each flag ends the transfer by making curl abort, so http_request checks
 * the flags before curl's result code. environment_proxy picks a proxy from the environment, and
 * kind_of maps curl failures to HttpErrorKind.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace qorvane::net {

namespace {

using Clock = std::chrono::steady_clock;

// call_once makes curl_global_init run once per process, even when first requests start on several
// threads at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An unset variable and an empty one both give "", so callers cannot tell them apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Lower case first, as curl and most tools read them.
std::string env_either(const char* lower, const char* upper) {
  // The upper-case name is used when the lower-case one is unset or empty: with http_proxy="" and
  // HTTP_PROXY set, HTTP_PROXY's value wins.
  std::string v = env(lower);
  return v.empty() ? env(upper) : v;
}

// Only ASCII A-Z are folded; every other byte, UTF-8 included, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Uses libcurl's URL API; a URL it rejects gives nullopt, and a part it cannot give stays empty.
// The unique_ptr frees the handle on every return path.
std::optional<UrlParts> split_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  char* part = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parts.scheme = part;
    curl_free(part);
  }
  if (curl_url_get(handle.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    parts.host = part;
    curl_free(part);
  }
  return parts;
}

// The proxy the environment names for this URL; "" for none.
std::string environment_proxy(const std::string& url) {
  auto parts = split_url(url);
  if (!parts || is_loopback_host(parts->host)) return std::string();
  std::string proxy;
  // The scheme matches in any case; any other scheme consults only all_proxy.
  if (ascii_iequals(parts->scheme, "https"))
    proxy = env_either("https_proxy", "HTTPS_PROXY");
  else if (ascii_iequals(parts->scheme, "http"))
    proxy = env_either("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = env_either("all_proxy", "ALL_PROXY");
  return proxy;
}

// Shared by the three callbacks through their user pointer. It lives on http_request's stack for
// the length of curl_easy_perform. location_seen describes the current response only.
struct Transfer {
  const HttpOptions* options = nullptr;
  HttpResponse response;
  Clock::time_point last_data = Clock::now();
  long last_status = 0;
  bool location_seen = false;
  bool headers_done = false;  // ReadUntil::final_headers reached
  bool overflowed = false;
  bool stalled = false;
  bool cancelled = false;
};

// Returning fewer bytes than given makes curl abort with a write error. Example: with max_body 10
// and 8 bytes kept, a 3-byte chunk overflows, and the kept 8 bytes are cleared so
// Overflow::empty_body returns an empty body.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_data = Clock::now();
  if (t->response.body.size() + n > t->options->max_body) {
    t->overflowed = true;
    t->response.body.clear();
    return 0;  // stop reading: the rest would be dropped anyway
  }
  t->response.body.append(data, n);
  return n;
}

// 304 is a final answer, not a redirect.
bool is_followed_redirect(long status) { return status >= 300 && status < 400 && status != 304; }

// curl passes one header line per call, including the status line of each response in a redirect
// or 1xx chain.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_data = Clock::now();
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    size_t space = line.find(' ');
    // The three characters after the first space are the code: "HTTP/1.1 200 OK" gives 200. The
    // status is kept only when all three are digits.
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      long status = 0;
      bool digits = true;
      for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') digits = false;
        status = status * 10 + (line[i] - '0');
      }
      if (digits) t->last_status = status;
    }
    // A new status line starts a new response, so a Location seen in the previous one must not
    // count.
    t->location_seen = false;
    return n;
  }
  // A length above 9 requires at least one byte after the colon.
  if (line.size() > 9 && ascii_iequals(line.substr(0, 9), "location:")) t->location_seen = true;
  bool blank = line == "\r\n" || line == "\n";
  // The blank line closes a response. It is final unless it is 1xx or a 3xx that curl will follow,
  // which needs redirects allowed and a Location. Returning 0 aborts before the body, and
  // headers_done makes http_request report that status as success.
  if (blank && t->options->read_until == ReadUntil::final_headers) {
    long status = t->last_status;
    bool informational = status >= 100 && status < 200;
    bool followed = t->options->redirects != Redirects::none && is_followed_redirect(status) && t->location_seen;
    if (!informational && !followed) {
      t->headers_done = true;
      t->response.status = status;
      return 0;  // the body is not wanted
    }
  }
  return n;
}

// curl calls this regularly even while no bytes arrive, which lets the stall test fire. Returning
// nonzero aborts the transfer. Cancellation is checked first, so it wins over a stall.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options->cancelled && t->options->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  // Example: with stall_timeout at 5 s and the last header or body byte 6 s ago, the request
  // stalls.
  if (t->options->stall_timeout && Clock::now() - t->last_data > *t->options->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// answered: a status line came before the failure. connect_code: the
// proxy's answer to CONNECT, 0 without one.
HttpErrorKind kind_of(CURLcode code, bool answered, long connect_code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::resolve;
    case CURLE_RECV_ERROR:
      // libcurl reports a tunnel the proxy refused as a receive error.
      if (connect_code >= 300) return HttpErrorKind::connect;
      // With no status line yet, the peer closed without answering; after one, the exchange was
      // cut short.
      return answered ? HttpErrorKind::transport : HttpErrorKind::dropped;
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return answered ? HttpErrorKind::transport : HttpErrorKind::dropped;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    // This also covers a redirect to a scheme outside the allowed protocol list.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::refused_scheme;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
      return HttpErrorKind::tls;
    default:
      return HttpErrorKind::transport;
  }
}

// Lets unique_ptr free the header list and the easy handle on every return path.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

// Brackets are stripped only as a pair, as in the URL host "[::1]". Host names other than
// localhost are not resolved.
bool is_loopback_host(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (ascii_iequals(h, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// Other bytes become "%" plus two hex digits: a space (0x20) gives "%20", "/" gives "%2F". Dots
// inside longer text, as in "a..b", stay plain.
std::string escape_path_segment(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  // A bare "." or ".." segment would be taken as a step in the path.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<HttpResponse, HttpError> http_request(const HttpRequest& request, const HttpOptions& options) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(HttpError{HttpErrorKind::transport, "could not make an HTTP request", 0});
  CURL* c = easy.get();

  Transfer t;
  t.options = &options;
  // Zeroed so that, on failure, an empty first byte shows curl left no text.
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which matters when several threads make
  // requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // curl reads 0 as no limit at all.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Without this, curl never calls on_progress, so neither cancellation nor the stall test would
  // work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // A fresh connection per request: nothing of one request reaches another.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);

  switch (options.redirects) {
    case Redirects::none:
      // Without FOLLOWLOCATION, a 3xx comes back as the answer. The protocol list still limits the
      // first URL.
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
      break;
    case Redirects::follow:
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      // A chain longer than 10 fails through kind_of's default as transport.
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
      break;
    case Redirects::https_only:
      // An http URL itself fails here as refused_scheme.
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
      break;
  }

  std::string proxy, no_proxy;
  switch (options.proxy) {
    case ProxyMode::direct:
      break;
    case ProxyMode::environment:
      proxy = environment_proxy(request.url);
      no_proxy = env_either("no_proxy", "NO_PROXY");
      break;
    case ProxyMode::explicit_url:
      proxy = options.proxy_url;
      break;
  }
  // Set both always, so curl never falls back to the variables on its own.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  // The proxy's CONNECT answer never reaches on_header, so last_status and final_headers see only
  // the target's responses.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  std::string ca = options.ca_file.empty() ? env("CURL_CA_BUNDLE") : options.ca_file;
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());

  bool has_content_type = false;
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "content-type")) has_content_type = true;
    // The list is built in the caller's order.
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  }
  // curl would add its own form type and a 100-continue wait to bodies.
  if (request.body && !has_content_type) raw = curl_slist_append(raw, "Content-Type:");
  // A header with an empty value makes curl drop the header it would add itself.
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // An explicit size sends binary bodies and empty ones (Content-Length: 0) without reading the
    // data as a C string. The data stays in request until perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }

  CURLcode code = curl_easy_perform(c);

  // Only the success paths return response, so only they carry this URL.
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    t.response.effective_url = effective;

  auto failure = [&](HttpErrorKind kind, std::string message) -> Result<HttpResponse, HttpError> {
    return fail(HttpError{kind, std::move(message), t.last_status});
  };

  // headers_done comes first because the early stop also left curl with an error code.
  if (t.headers_done) return std::move(t.response);
  if (t.cancelled) return failure(HttpErrorKind::cancelled, "request cancelled");
  if (t.stalled) return failure(HttpErrorKind::stalled, "no data received in time");
  // With Overflow::empty_body, an overflow is still an answer: the status curl recorded, with no
  // body.
  if (t.overflowed) {
    if (options.overflow == Overflow::fail) return failure(HttpErrorKind::too_large, "response body too large");
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    t.response.body_truncated = true;
    return std::move(t.response);
  }
  if (code != CURLE_OK) {
    // kind_of gets whether any status line arrived and the proxy's CONNECT code.
    std::string message = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    long connect_code = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    return failure(kind_of(code, t.last_status != 0, connect_code), message);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  return std::move(t.response);
}

}  // namespace qorvane::net
