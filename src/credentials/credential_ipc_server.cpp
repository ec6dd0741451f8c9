#include "credentials/credential_ipc_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/utf8_text.hpp"
#include "core/json.hpp"
#include "credentials/business_access.hpp"
#include "credentials/skill_credentials.hpp"
#include "core/unicode_space.hpp"
#include "platform/crypto.hpp"

namespace korv::credentials {

namespace {

struct BusinessAccessRequest {
  std::vector<std::string> business_ids;
};

}  // namespace
}  // namespace korv::credentials

template <>
struct korv::json::Record<korv::credentials::BusinessAccessRequest> {
  static constexpr std::string_view name = "BusinessAccessRequest";
  static constexpr auto fields =
      std::make_tuple(korv::json::field("businessIds", &korv::credentials::BusinessAccessRequest::business_ids));
};

namespace korv::credentials {

namespace {

constexpr std::size_t kPiece = 2048;
constexpr std::size_t kMaxHead = 8192;
constexpr std::uint64_t kMaxBody = 16384;
constexpr std::string_view kTokenHeader = "x-korv-credential-token";
// Each connection gets this long from accept for its whole request, however
// slowly it sends; answers get as long again to leave.
constexpr auto kRequestLimit = std::chrono::seconds(3);
// Connections served at once; more wait in the listen queue until one ends.
constexpr int kMaxConnections = 8;

using Clock = std::chrono::steady_clock;

std::string http_response(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     "application/json", body.size(), body);
}

std::string error_response(std::string_view status, std::string_view error) {
  return http_response(status, json::dump(Json{{"error", error}}));
}

std::string bad_request() { return error_response("400 Bad Request", "invalid request"); }
std::string forbidden() { return error_response("403 Forbidden", "forbidden"); }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One read of at most `limit` bytes before the deadline; 0 at end of stream,
// -1 on failure or when the deadline passed.
ssize_t read_piece(int fd, char* into, std::size_t limit, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    ssize_t n = ::recv(fd, into, limit, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

struct Header {
  std::string_view name;
  std::string_view value;
};

// The lines of the head the way a line iterator sees them: split at "\n",
// a "\r" before it dropped.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    auto end = head.find('\n', start);
    std::string_view line = end == std::string_view::npos ? head.substr(start) : head.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Reads one request and builds its answer; nullopt means close without one.
std::optional<std::string> answer(int fd, const std::string& token, Clock::time_point deadline) {
  std::string buffer;
  char piece[kPiece];
  std::size_t head_end = 0;
  for (;;) {
    ssize_t n = read_piece(fd, piece, sizeof piece, deadline);
    if (n <= 0) return std::nullopt;
    buffer.append(piece, static_cast<std::size_t>(n));
    auto found = buffer.find("\r\n\r\n");
    if (found != std::string::npos) {
      head_end = found + 4;
      if (head_end > kMaxHead) return error_response("413 Payload Too Large", "request too large");
      break;
    }
    if (buffer.size() > kMaxHead) return error_response("413 Payload Too Large", "request too large");
  }
  std::string_view head(buffer.data(), head_end);
  if (!app::is_valid_utf8(head)) return bad_request();

  auto lines = head_lines(head);
  auto request_line = unicode::split_unicode_space(lines.empty() ? std::string_view{} : lines.front());
  std::string_view method = request_line.size() > 0 ? request_line[0] : std::string_view{};
  std::string_view target = request_line.size() > 1 ? request_line[1] : std::string_view{};
  bool get = method == "GET" && target.starts_with("/skill-cred?");
  bool post = method == "POST" && target == "/business-access";
  if (!get && !post) return error_response("404 Not Found", "not found");

  std::vector<Header> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back({lines[i].substr(0, colon), lines[i].substr(colon + 1)});
  }

  const Header* presented = nullptr;
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, kTokenHeader)) {
      presented = &h;
      break;
    }
  }
  if (!presented) return forbidden();
  auto given = unicode::trim_unicode_space(presented->value);
  if (given.empty() || !crypto::constant_time_equal(given, token)) return forbidden();

  if (get) {
    std::string key = query_param(target, "key").value_or("");
    if (!is_allowed_skill_credential_key(key)) return error_response("403 Forbidden", "unsupported key");
    // The selected business is not substituted: the caller names it.
    std::string business = query_param(target, "businessId").value_or("");
    std::string value = get_skill_cred_for_business(key, business);
    return http_response("200 OK", json::dump(Json{{"key", key}, {"value", value}}));
  }

  std::optional<std::uint64_t> length;
  int length_headers = 0;
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, "transfer-encoding")) return bad_request();
    if (iequals_ascii(h.name, "content-length")) {
      ++length_headers;
      length = parse_decimal(unicode::trim_unicode_space(h.value));
    }
  }
  if (length_headers != 1 || !length) return bad_request();
  if (*length > kMaxBody) return error_response("413 Payload Too Large", "request too large");

  std::string body = buffer.substr(head_end);
  while (body.size() < *length) {
    std::size_t missing = static_cast<std::size_t>(*length) - body.size();
    ssize_t n = read_piece(fd, piece, std::min(missing, sizeof piece), deadline);
    if (n <= 0) return bad_request();
    body.append(piece, static_cast<std::size_t>(n));
  }
  if (body.size() != *length) return bad_request();

  auto request = json::read<BusinessAccessRequest>(body);
  if (!request) return bad_request();
  auto decision = business_access(request->business_ids);
  if (!decision) {
    if (decision.error().starts_with("400:")) return bad_request();
    return forbidden();
  }
  return http_response("200 OK", json::dump(*decision));
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Closing with unread bytes pending resets the connection, and the peer may
// then lose the answer (a 413 sent before the body was read): end our side,
// and take what is still arriving for a short while.
void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[kPiece];
  std::size_t drained = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (drained < 65536) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void handle_credential_ipc_client(int fd, const std::string& token, Clock::time_point accepted) {
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kRequestLimit).count(), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::optional<std::string> response;
  try {
    response = answer(fd, token, accepted + kRequestLimit);
  } catch (const std::exception&) {
    response = bad_request();
  }
  if (response) write_all(fd, *response);
  close_gracefully(fd);
}

// Errors that mean the listener itself is unusable; every other failure of
// accept (descriptor limits, memory, an aborted connection, a signal) passes.
bool listener_broken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP || error == EFAULT;
}

// Connections being served, at most kMaxConnections.
class ConnectionSlots {
 public:
  void acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return busy_ < kMaxConnections; });
    ++busy_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int busy_ = 0;
};

// Serves the connection on a thread of its own; on the accepting thread
// when no thread can be started.
void serve(int fd, const std::string& token, ConnectionSlots& slots) {
  const auto accepted = Clock::now();
  try {
    std::thread([fd, token, accepted, &slots] {
      handle_credential_ipc_client(fd, token, accepted);
      slots.release();
    }).detach();
  } catch (const std::system_error&) {
    handle_credential_ipc_client(fd, token, accepted);
    slots.release();
  }
}

void accept_loop(int listener, std::string token) {
  static auto* slots = new ConnectionSlots();  // never destroyed: serving threads outlive static destructors
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    slots->acquire();
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff = std::chrono::milliseconds(0);
      serve(fd, token, *slots);
      continue;
    }
    slots->release();
    int error = errno;
    if (error == EINTR || error == ECONNABORTED) continue;
    if (listener_broken(error)) {
      fmt::print(stderr, "[credential-ipc] accept failed: {}\n", std::strerror(error));
      ::close(listener);
      return;
    }
    // Out of descriptors or memory: the pending connection stays queued, so
    // wait a little instead of spinning, and try again.
    backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(500));
    std::this_thread::sleep_for(backoff);
  }
}

Result<CredentialIpc> start_credential_ipc_server() {
  auto token = crypto::random_hex(16);
  if (!token) return fail("bind credential ipc server: {}", token.error());

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail("bind credential ipc server: {}", std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    int error = errno;
    ::close(listener);
    return fail("bind credential ipc server: {}", std::strerror(error));
  }
  CredentialIpc ipc{ntohs(address.sin_port), *token};
  try {
    std::thread(accept_loop, listener, ipc.token).detach();
  } catch (const std::system_error& e) {
    ::close(listener);
    return fail(std::string(e.what()));
  }
  return ipc;
}

std::mutex ipc_mutex;
std::optional<CredentialIpc> ipc_state;

}  // namespace

Result<CredentialIpc> credential_ipc() {
  std::lock_guard lock(ipc_mutex);
  if (!ipc_state) {
    auto started = start_credential_ipc_server();
    if (!started) return fail(started.error());
    ipc_state = std::move(*started);
  }
  return *ipc_state;
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    std::string_view part_name = part.substr(0, eq);
    if (part_name == name) {
      std::string_view raw = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      std::string decoded;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        bool escape = raw[i] == '%' && i + 2 < raw.size();
        int hi = escape ? hex_value(raw[i + 1]) : -1;
        int lo = escape ? hex_value(raw[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          decoded.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
        } else {
          decoded.push_back(raw[i]);
        }
      }
      if (!app::is_valid_utf8(decoded)) return std::nullopt;
      return decoded;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace korv::credentials
