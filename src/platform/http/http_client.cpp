#include "platform/http/http_client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/loopback_listeners.hpp"

namespace korv::http {
namespace {

std::once_flag g_curl_init;
std::mutex g_testing_mutex;  // guards the two settings below
std::optional<std::string> g_ca_bundle;
std::vector<std::string> g_resolve_overrides;

void ensure_curl() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool has_control_characters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string loopback_no_proxy() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value && *value) {
      if (std::string_view(value) == "*") return "*";
      list += ',';
      list += value;
      break;
    }
  }
  return list;
}

// What one transfer collects while curl runs its callbacks.
struct Transfer {
  const Request* request = nullptr;
  const StreamHandlers* stream = nullptr;  // null: keep the body
  CURL* curl = nullptr;
  Response response;
  bool head_complete = false;  // the final response's header block ended
  bool head_done = false;      // ... and on_head has seen it
  bool head_refused = false;   // on_head said no
  bool aborted = false;        // on_chunk or keep_going said no
  bool too_large = false;
  std::size_t received = 0;
  std::optional<std::string> refusal;  // judge_connection's
};

// A non-blocking connect waited for at most `limit`: 0 or the errno value.
int connect_within(int fd, const sockaddr* address, socklen_t size, std::chrono::milliseconds limit) {
  if (::connect(fd, address, size) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd wait{fd, POLLOUT, 0};
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
  }
}

// With Request::judge_connection the connection is made here, not by curl,
// so that it is judged before curl writes to it: curl is then told that the
// socket it gets is connected already.
curl_socket_t open_judged(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // curl's own default where no connect limit is set.
  const auto limit = t.request->connect_timeout.count() > 0 ? t.request->connect_timeout : std::chrono::minutes(5);
  if (connect_within(fd, &address->addr, address->addrlen, limit) != 0) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  if (auto judged = t.request->judge_connection(fd); !judged) {
    t.refusal = std::move(judged.error());
    net::reset_connection(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int already_connected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Runs when the final response's header block ends (before its first body
// byte: curl calls the write callback only for it), and at the end for a
// response whose head never ended that way.
bool finish_head(Transfer& t) {
  if (t.head_done) return true;
  t.head_done = t.head_complete = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (t.stream && t.stream->on_head && !t.stream->on_head(t.response)) {
    t.head_refused = true;
    return false;
  }
  return true;
}

// Called once per header line, for every response curl sees (1xx and the
// redirects it follows included); a status line starts a fresh set.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();
    t.head_complete = false;
    return line.size();
  }
  const std::string_view content = trim(line);
  if (content.empty()) {  // end of one header block: is it the final response's?
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status >= 100 && status < 200;
    const bool followed = t.request->follow_redirects && status >= 300 && status < 400 &&
                          t.response.header("location").has_value();
    if (!interim && !followed) {
      t.head_complete = true;
      t.response.status = status;
      // The head is judged as soon as it is complete, not at the first body
      // byte: a refused status never waits for a body that is slow to come.
      if (!finish_head(t)) return 0;
    }
    return line.size();
  }
  if (const auto colon = content.find(':'); colon != std::string_view::npos) {
    t.response.headers.emplace_back(lower(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!finish_head(t)) return CURL_WRITEFUNC_ERROR;
  if (const auto cap = t.request->max_response_bytes; cap && t.received + length > *cap) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += length;
  if (t.stream) {
    if (t.stream->on_chunk && !t.stream->on_chunk(std::string_view(data, length))) {
      t.aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t.response.body.append(data, length);
  }
  return length;
}

// Curl's progress callback: at least once a second, transfer or not.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stream->keep_going()) return 0;
  t.aborted = true;
  return 1;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_PARTIAL_FILE:
      return ErrorKind::ShortBody;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::Tls;
    default:
      return ErrorKind::Transfer;
  }
}

Error make_error(ErrorKind kind, std::string message, const Transfer& t) {
  return Error{kind, std::move(message), t.head_complete, t.head_complete ? t.response.status : 0};
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::expected<Response, Error> run(const Request& request, const StreamHandlers* stream) {
  Transfer t;
  t.request = &request;
  t.stream = stream;

  const std::string method = request.method.empty() ? "GET" : request.method;
  const bool method_ok = std::all_of(method.begin(), method.end(), [](unsigned char c) { return std::isupper(c); });
  if (!method_ok) return std::unexpected(make_error(ErrorKind::InvalidRequest, fmt::format("invalid HTTP method \"{}\"", method), t));
  if (has_control_characters(request.url)) {
    return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid URL: control characters", t));
  }

  ensure_curl();
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(make_error(ErrorKind::Transfer, "could not create an HTTP client", t));
  CURL* h = curl.get();
  t.curl = h;

  HeaderList headers(nullptr, &curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_control_characters(name) || has_control_characters(value) ||
        name.find(':') != std::string::npos) {
      return std::unexpected(make_error(ErrorKind::InvalidRequest, fmt::format("invalid header \"{}\"", name), t));
    }
    if (lower(name) == "expect") has_expect = true;
    // "Name;" is curl's way of sending a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(make_error(ErrorKind::Transfer, "out of memory", t));
    }
  }
  // Servers that ignore "Expect: 100-continue" would cost a second per upload.
  if (!has_expect && !add_header("Expect:")) return std::unexpected(make_error(ErrorKind::Transfer, "out of memory", t));

  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  // A proxy's answer to CONNECT is no head of the response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (stream && stream->keep_going) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.idle_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idle_timeout.count()));
  }
  // Proxies from the environment still apply, but never to this machine's
  // own services.
  const std::string no_proxy = loopback_no_proxy();
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const auto cap = request.max_response_bytes) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*cap));
  }
  std::string trust_file;
  HeaderList resolve(nullptr, &curl_slist_free_all);
  {
    std::lock_guard lock(g_testing_mutex);
    if (!request.trust_pem && g_ca_bundle) trust_file = *g_ca_bundle;
    for (const auto& entry : g_resolve_overrides) {
      curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
      if (!next) return std::unexpected(make_error(ErrorKind::Transfer, "out of memory", t));
      resolve.release();
      resolve.reset(next);
    }
  }
  if (request.trust_pem) trust_file = request.trust_pem->string();
  if (resolve) {
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (request.judge_connection) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_judged);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &already_connected);
  }
  if (!trust_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trust_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) {
    if (!finish_head(t)) {
      return std::unexpected(make_error(ErrorKind::Aborted, "the response was refused", t));
    }
    return std::move(t.response);
  }
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
    t.head_complete = true;
    return std::unexpected(
        make_error(ErrorKind::TooLarge, fmt::format("response body exceeds {} bytes", *request.max_response_bytes), t));
  }
  if (t.refusal) return std::unexpected(make_error(ErrorKind::Refused, std::move(*t.refusal), t));
  if (t.head_refused) return std::unexpected(make_error(ErrorKind::Aborted, "the response was refused", t));
  if (t.aborted) return std::unexpected(make_error(ErrorKind::Aborted, "the transfer was stopped", t));
  std::string detail = error_buffer[0] ? std::string(trim(error_buffer)) : curl_easy_strerror(code);
  return std::unexpected(make_error(kind_of(code), std::move(detail), t));
}

Result<Response> text_result(std::expected<Response, Error> result) {
  if (!result) return fail(std::move(result.error().message));
  return std::move(*result);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::expected<Response, Error> perform(const Request& request) { return run(request, nullptr); }

Result<Response> send(const Request& request) { return text_result(run(request, nullptr)); }

std::expected<Response, Error> perform_accepting(const Request& request,
                                                 const std::function<bool(const Response& head)>& accept) {
  std::string body;
  const StreamHandlers handlers{.on_head = accept, .on_chunk = [&](std::string_view chunk) {
                                  body.append(chunk);
                                  return true;
                                }};
  auto response = run(request, &handlers);
  if (response) response->body = std::move(body);
  return response;
}

std::expected<Response, Error> perform_streamed(const Request& request, const StreamHandlers& handlers) {
  return run(request, &handlers);
}

Result<Response> send_streamed(const Request& request, const StreamHandlers& handlers) {
  return text_result(run(request, &handlers));
}

void set_ca_bundle_for_testing(std::optional<std::filesystem::path> pem_file) {
  std::lock_guard lock(g_testing_mutex);
  if (pem_file) {
    g_ca_bundle = pem_file->string();
  } else {
    g_ca_bundle.reset();
  }
}

namespace testing {
void set_resolve_overrides(std::vector<std::string> entries) {
  std::lock_guard lock(g_testing_mutex);
  g_resolve_overrides = std::move(entries);
}
}  // namespace testing

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(long status) {
  std::string_view reason = reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

}  // namespace korv::http
