#include "credentials/credential_ipc_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "core/json.hpp"
#include "core/loopback_listeners.hpp"
#include "core/socket_send.hpp"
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
// Connections open at once; past it, room is made by dropping a connection
// still reading, one that sent nothing first.
constexpr std::size_t kMaxOpen = 128;
// Connections the kernel keeps waiting for accept (it caps this at
// net.core.somaxconn): a burst from anyone on the machine must not fill the
// queue and leave a child's connection waiting for a SYN retry.
constexpr int kBacklog = 4096;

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

// What a connection's bytes so far call for.
struct NeedBytes {
  std::size_t at_most;  // the next read takes no more than this
};
struct CloseSilently {};
struct Respond {
  std::string response;
};
// A complete request with a valid token: it reads shared state (the secret
// store, "config.json", the Team account), so it is served off the loop.
struct Serve {
  bool get;
  std::string key, business;           // the credential route
  std::vector<std::string> businesses;  // the business-access route
};
using Step = std::variant<NeedBytes, CloseSilently, Respond, Serve>;

Respond too_large() { return {error_response("413 Payload Too Large", "request too large")}; }

// Judges the bytes of one connection so far; `ended` means no more will
// come (end of stream, a failed read, or the deadline).
Step examine(std::string_view in, bool ended, const std::string& token) {
  auto found = in.find("\r\n\r\n");
  if (found == std::string_view::npos) {
    if (in.size() > kMaxHead) return too_large();
    if (ended) return CloseSilently{};
    return NeedBytes{kPiece};
  }
  const std::size_t head_end = found + 4;
  if (head_end > kMaxHead) return too_large();
  std::string_view head = in.substr(0, head_end);
  if (!utf8::is_valid_utf8(head)) return Respond{bad_request()};

  auto lines = head_lines(head);
  auto request_line = unicode::split_unicode_space(lines.empty() ? std::string_view{} : lines.front());
  std::string_view method = request_line.size() > 0 ? request_line[0] : std::string_view{};
  std::string_view target = request_line.size() > 1 ? request_line[1] : std::string_view{};
  bool get = method == "GET" && target.starts_with("/skill-cred?");
  bool post = method == "POST" && target == "/business-access";
  if (!get && !post) return Respond{error_response("404 Not Found", "not found")};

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
  if (!presented) return Respond{forbidden()};
  auto given = unicode::trim_unicode_space(presented->value);
  if (given.empty() || !crypto::constant_time_equal(given, token)) return Respond{forbidden()};

  if (get) {
    std::string key = query_param(target, "key").value_or("");
    if (!is_allowed_skill_credential_key(key)) return Respond{error_response("403 Forbidden", "unsupported key")};
    // The selected business is not substituted: the caller names it.
    return Serve{.get = true, .key = key, .business = query_param(target, "businessId").value_or(""), .businesses = {}};
  }

  std::optional<std::uint64_t> length;
  int length_headers = 0;
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, "transfer-encoding")) return Respond{bad_request()};
    if (iequals_ascii(h.name, "content-length")) {
      ++length_headers;
      length = parse_decimal(unicode::trim_unicode_space(h.value));
    }
  }
  if (length_headers != 1 || !length) return Respond{bad_request()};
  if (*length > kMaxBody) return too_large();

  std::string_view body = in.substr(head_end);
  if (body.size() < *length) {
    if (ended) return Respond{bad_request()};
    return NeedBytes{std::min<std::size_t>(static_cast<std::size_t>(*length) - body.size(), kPiece)};
  }
  if (body.size() != *length) return Respond{bad_request()};
  auto request = json::read<BusinessAccessRequest>(body);
  if (!request) return Respond{bad_request()};
  return Serve{.get = false, .key = {}, .business = {}, .businesses = std::move(request->business_ids)};
}

std::string serve_request(const Serve& request) {
  if (request.get) {
    std::string value = get_skill_cred_for_business(request.key, request.business);
    return http_response("200 OK", json::dump(Json{{"key", request.key}, {"value", value}}));
  }
  auto decision = business_access(request.businesses);
  if (!decision) {
    if (decision.error().starts_with("400:")) return bad_request();
    return forbidden();
  }
  return http_response("200 OK", json::dump(*decision));
}

// Closing with unread bytes pending resets the connection, and the peer may
// then lose the answer (a 413 sent before the body was read): end our side,
// and take what is still arriving for a short while.
constexpr auto kDrainTime = std::chrono::milliseconds(200);
constexpr std::size_t kMaxDrain = 65536;

void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[kPiece];
  std::size_t drained = 0;
  auto until = Clock::now() + kDrainTime;
  while (drained < kMaxDrain) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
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

// A request that holds the token is answered on a thread of its own (on the
// loop when no thread can be started), which then owns the connection.
void serve_on_own_thread(int fd, Serve request) {
  auto run = [](int fd, const Serve& request) {
    std::string response;
    try {
      response = serve_request(request);
    } catch (const std::exception&) {
      response = bad_request();
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kRequestLimit).count(), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)send_all(fd, response);
    close_gracefully(fd);
  };
  try {
    std::thread(run, fd, std::move(request)).detach();
  } catch (const std::system_error&) {
    run(fd, request);
  }
}

// Errors that mean the listener itself is unusable; every other failure of
// accept (descriptor limits, memory, an aborted connection, a signal) passes.
bool listener_broken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP || error == EFAULT;
}

// A connection as the accepting thread took it.
struct Accepted {
  int fd;
  Clock::time_point at;
  sockaddr_in peer;
};

// Connections taken by the accepting thread, waiting for the serving loop.
class Handover {
 public:
  explicit Handover(int wake) : wake_(wake) {}
  int wake_fd() const { return wake_; }
  void put(const Accepted& accepted) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(accepted);
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  std::vector<Accepted> take() {
    std::uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(waiting_, {});
  }

 private:
  int wake_;
  std::mutex mutex_;
  std::vector<Accepted> waiting_;
};

// One open connection of the serving loop.
struct Connection {
  int fd;
  Clock::time_point accepted;
  enum class Phase { reading, writing, draining } phase = Phase::reading;
  Clock::time_point deadline;  // of the current phase
  std::string in;
  std::size_t want = kPiece;
  std::string out;
  std::size_t drained = 0;
};

// Serves every open connection as its bytes arrive, so a connection that
// sends nothing costs a descriptor and nothing else: each has kRequestLimit
// from accept for its whole request, and past kMaxOpen one still reading is
// dropped to make room, after what each already holds has been read.
class ServingLoop {
 public:
  ServingLoop(std::string token, Handover& handover, PeerUidLookup peer_uids)
      : token_(std::move(token)), handover_(handover), peer_uids_(std::move(peer_uids)) {}

  [[noreturn]] void run() {
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({handover_.wake_fd(), POLLIN, 0});
      for (const auto& c : open_)
        polled.push_back({c.fd, static_cast<short>(c.phase == Connection::Phase::writing ? POLLOUT : POLLIN), 0});
      const int ready = ::poll(polled.data(), polled.size(), wait_ms());
      const auto now = Clock::now();
      if (ready > 0) {
        // Connections first: the indices of `polled` follow `open_` only
        // until new connections are added.
        for (std::size_t i = 0; i < open_.size(); ++i) {
          if (polled[i + 1].revents != 0 && open_[i].fd >= 0) on_ready(open_[i], now);
        }
      }
      for (auto& c : open_) {
        if (c.fd >= 0 && now >= c.deadline) on_deadline(c);
      }
      std::erase_if(open_, [](const Connection& c) { return c.fd < 0; });
      if (ready > 0 && (polled[0].revents & POLLIN)) admit(handover_.take(), now);
    }
  }

 private:
  int wait_ms() const {
    if (open_.empty()) return -1;
    auto nearest = open_.front().deadline;
    for (const auto& c : open_) nearest = std::min(nearest, c.deadline);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  // Takes the connections accepted since the last batch. A burst of them
  // can pass kMaxOpen before any was read: what every connection still
  // reading already holds is read first, so a complete request among them
  // is served (or answered) instead of dropped, and only then is room made.
  void admit(std::vector<Accepted> batch, Clock::time_point now) {
    keep_own(batch);
    for (const auto& a : batch) open_.push_back({.fd = a.fd, .accepted = a.at, .deadline = a.at + kRequestLimit});
    if (open_.size() <= kMaxOpen) return;
    for (auto& c : open_) {
      if (c.fd >= 0 && c.phase == Connection::Phase::reading) on_ready(c, now);
    }
    std::erase_if(open_, [](const Connection& c) { return c.fd < 0; });
    while (open_.size() > kMaxOpen) drop_one();
  }

  // Resets every connection whose peer socket another user made, or whose
  // user cannot be found, before it holds a place among kMaxOpen, and keeps
  // this user's (the Node children are ours).
  void keep_own(std::vector<Accepted>& batch) {
    std::vector<net::AcceptedConnection> ends(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ends[i].peer = batch[i].peer;
      socklen_t size = sizeof ends[i].ours;
      if (::getsockname(batch[i].fd, reinterpret_cast<sockaddr*>(&ends[i].ours), &size) != 0) ends[i].ours = {};
    }
    const auto uids = peer_uids_(ends);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (uids[i] == self_) {
        batch[kept++] = batch[i];
        continue;
      }
      net::reset_connection(batch[i].fd);
    }
    batch.resize(kept);
  }

  // The oldest connection that has sent nothing, else the oldest one still
  // reading, else the oldest.
  void drop_one() {
    auto rank = [](const Connection& c) {
      if (c.phase != Connection::Phase::reading) return 2;
      return c.in.empty() ? 0 : 1;
    };
    auto chosen = std::min_element(open_.begin(), open_.end(), [&](const Connection& a, const Connection& b) {
      return std::pair(rank(a), a.accepted) < std::pair(rank(b), b.accepted);
    });
    ::close(chosen->fd);
    open_.erase(chosen);
  }

  void on_ready(Connection& c, Clock::time_point now) {
    switch (c.phase) {
      case Connection::Phase::reading: {
        char piece[kPiece];
        const ssize_t n = ::recv(c.fd, piece, std::min(c.want, sizeof piece), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n > 0) c.in.append(piece, static_cast<std::size_t>(n));
        apply(c, n <= 0, now);
        return;
      }
      case Connection::Phase::writing: {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) return finish(c);
        c.out.erase(0, static_cast<std::size_t>(n));
        if (c.out.empty()) start_draining(c, now);
        return;
      }
      case Connection::Phase::draining: {
        char sink[kPiece];
        const ssize_t n = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) return finish(c);
        c.drained += static_cast<std::size_t>(n);
        if (c.drained >= kMaxDrain) finish(c);
        return;
      }
    }
  }

  void on_deadline(Connection& c) {
    if (c.phase == Connection::Phase::reading) return apply(c, true, Clock::now());
    finish(c);
  }

  // Acts on what the bytes so far call for.
  void apply(Connection& c, bool ended, Clock::time_point now) {
    Step step;
    try {
      step = examine(c.in, ended, token_);
    } catch (const std::exception&) {
      step = Respond{bad_request()};
    }
    if (auto* more = std::get_if<NeedBytes>(&step)) {
      c.want = more->at_most;
    } else if (std::holds_alternative<CloseSilently>(step)) {
      finish(c);
    } else if (auto* respond = std::get_if<Respond>(&step)) {
      c.out = std::move(respond->response);
      c.phase = Connection::Phase::writing;
      c.deadline = now + kRequestLimit;
    } else {
      serve_on_own_thread(std::exchange(c.fd, -1), std::move(std::get<Serve>(step)));
    }
  }

  void start_draining(Connection& c, Clock::time_point now) {
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Connection::Phase::draining;
    c.deadline = now + kDrainTime;
  }

  void finish(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  std::string token_;
  Handover& handover_;
  const PeerUidLookup peer_uids_;
  const uid_t self_ = ::geteuid();
  std::vector<Connection> open_;
};

// Takes connections one after another and hands them to the serving loop;
// ends at the first failure that leaves the listener unusable.
void accept_loop(int listener, Handover& handover) {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      backoff = std::chrono::milliseconds(0);
      handover.put({fd, Clock::now(), peer});
      continue;
    }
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

// The service's own look-up: the kernel's socket diagnostics, from the listener's address.
Result<PeerUidLookup> real_peer_uids(const sockaddr_in& listening) {
  auto uids = std::make_shared<const net::LoopbackPeerUids>(listening);
  if (uids->unusable()) return fail("cannot tell the users of connections");
  return PeerUidLookup([uids](std::span<const net::AcceptedConnection> connections) { return (*uids)(connections); });
}

// `lookup`, or the real one when empty.
Result<CredentialIpc> start_credential_ipc_server(PeerUidLookup lookup) {
  auto token = crypto::random_hex(16);
  if (!token) return fail("bind credential ipc server: {}", token.error());

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail("bind credential ipc server: {}", std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, kBacklog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    int error = errno;
    ::close(listener);
    return fail("bind credential ipc server: {}", std::strerror(error));
  }
  if (!lookup) {
    auto real = real_peer_uids(address);
    if (!real) {
      ::close(listener);
      return fail("bind credential ipc server: {}", real.error());
    }
    lookup = std::move(*real);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int error = errno;
    ::close(listener);
    return fail("bind credential ipc server: {}", std::strerror(error));
  }
  CredentialIpc ipc{ntohs(address.sin_port), *token};
  // Never destroyed: both threads run until the process ends.
  auto* handover = new Handover(wake);
  auto* loop = new ServingLoop(ipc.token, *handover, std::move(lookup));
  try {
    std::thread([loop] { loop->run(); }).detach();
    std::thread(accept_loop, listener, std::ref(*handover)).detach();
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
    auto started = start_credential_ipc_server({});
    if (!started) return fail(started.error());
    ipc_state = std::move(*started);
  }
  return *ipc_state;
}

namespace testing {
Result<CredentialIpc> start_credential_service(PeerUidLookup lookup) {
  if (!lookup) return fail("no peer look-up");
  return start_credential_ipc_server(std::move(lookup));
}
}  // namespace testing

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
      if (!utf8::is_valid_utf8(decoded)) return std::nullopt;
      return decoded;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace korv::credentials
