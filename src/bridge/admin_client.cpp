/*
 * Reaches the bridge over loopback in two ways: an alert goes through the HTTP client on the
 * calling thread and reports the bridge's answer, while a notice is a raw request written by a
 * detached thread whose outcome is dropped. Both ask own_bridge_port first and send nothing when
 * it gives no port, since each request carries the admin token. Notice threads share a
 * mutex-guarded count of those still running, which wait_for_notices watches until it reaches
 * zero.
 */
#include "bridge/admin_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bridge/bridge_server.hpp"
#include "core/loopback_listeners.hpp"
#include "core/process/unique_fd.hpp"
#include "core/socket_send.hpp"
#include "platform/http/http_client.hpp"

namespace korv::bridge {
namespace {

constexpr auto kAlertTimeout = std::chrono::seconds(5);
constexpr int kNoticeTimeoutMs = 400;

std::mutex notices_mutex;
std::condition_variable notices_done;
int notices_running = 0;

// Connects to 127.0.0.1:port within the limit; an invalid descriptor on failure.
process::UniqueFd connect_loopback(std::uint16_t port, int timeout_ms) {
  // Non-blocking, so connect returns at once with EINPROGRESS and the poll below sets the time
  // limit.
  process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{fd.get(), POLLOUT, 0};
    // 0 means the time ran out and -1 an error; both give up.
    if (::poll(&p, 1, timeout_ms) != 1) return {};
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the attempt has ended; SO_ERROR tells a refused connection from a made
    // one.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  // Blocking again, because the send timeout set by send_notice has no effect on a non-blocking
  // socket.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void send_notice(std::uint16_t port, std::string request) {
  auto fd = connect_loopback(port, kNoticeTimeoutMs);
  if (!fd) return;
  // 400 * 1000 is 400000 microseconds; tv_usec must stay below 1000000, so a limit of a second or
  // more would have to be split into tv_sec.
  timeval tv{0, kNoticeTimeoutMs * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)send_all(fd.get(), request);
}

std::atomic<bool> g_accept_own_listener{false};

}  // namespace

std::optional<std::uint16_t> own_bridge_port() {
  const auto port = bridge_port();
  // A live child settles the answer alone: if it does not hold the port the result is empty, even
  // when this process listens there and g_accept_own_listener is set.
  if (auto child = live_bridge_child()) return listens_on(child->pid(), port) ? std::optional(port) : std::nullopt;
  if (g_accept_own_listener && listens_on(static_cast<int>(::getpid()), port)) return port;
  return std::nullopt;
}

namespace {

void post_notice(std::string_view route, const Json& body) {
  auto port = own_bridge_port();
  if (!port) return;
  std::string request = notice_request(route, *port, admin_token(), json::dump(body));
  {
    // Counted before the thread exists, so a wait begun after the notify call returned cannot miss
    // it.
    std::lock_guard lock(notices_mutex);
    ++notices_running;
  }
  // The thread owns its copies of the port and text, as it may outlive the caller's arguments.
  std::thread([port = *port, request = std::move(request)]() mutable {
    send_notice(port, std::move(request));
    std::lock_guard lock(notices_mutex);
    if (--notices_running == 0) notices_done.notify_all();
  }).detach();
}

// Gives an empty string for a non-object, a missing key or a value that is not a string, so the
// typed get is reached only on a string.
std::string text_at(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool listens_on(int pid, std::uint16_t port) { return net::loopback_port_held_by_process(pid, port); }

std::string notice_request(std::string_view route, std::uint16_t port, const std::string& token,
                           const std::string& body) {
  // Content-Length counts bytes, not characters: a body of {"a":1} gives 7.
  return fmt::format(
      "POST {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nX-Korv-Admin-Token: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      route, port, token, body.size(), body);
}

Json confirm_required_body(const Json& needs_confirmation, const std::string& project_id,
                           const std::string& topic_id) {
  // Stays {} when the key is absent; a value that is present is copied whatever its type.
  Json params = Json::object();
  if (needs_confirmation.is_object())
    if (auto it = needs_confirmation.find("params"); it != needs_confirmation.end()) params = *it;
  return Json{{"toolName", text_at(needs_confirmation, "toolName")},
              {"params", std::move(params)},
              {"nonce", text_at(needs_confirmation, "nonce")},
              {"reason", text_at(needs_confirmation, "reason")},
              {"projectId", project_id},
              {"topicId", topic_id}};
}

Status broadcast_alert(const bridge::BridgeAlert& alert) {
  auto port = own_bridge_port();
  if (!port) {
    std::fputs("[bridge_broadcast_alert] Bridge not running or unreachable: our bridge server is not listening\n",
               stderr);
    return {};
  }
  // An absent job id or data is sent as null, so the keys are present either way.
  Json body{{"alertType", alert.type},
            {"title", alert.title},
            {"alertBody", alert.body},
            {"jobId", alert.job_id ? Json(*alert.job_id) : Json()},
            {"data", alert.data ? *alert.data : Json()}};
  http::Request request{.method = "POST",
                        .url = fmt::format("http://127.0.0.1:{}/admin/broadcast-alert", *port),
                        .headers = {{"X-Korv-Admin-Token", admin_token()}, {"Content-Type", "application/json"}},
                        .body = json::dump(body),
                        .timeout = kAlertTimeout,
                        .connect_timeout = kAlertTimeout};
  auto response = http::perform(request);
  // Only a failure before any response began counts as unreachable; a later one is judged below by
  // the status it carries.
  if (!response && !response.error().response_started) {
    std::fprintf(stderr, "[bridge_broadcast_alert] Bridge not running or unreachable: %s\n",
                 response.error().message.c_str());
    return {};
  }
  const long status = response ? response->status : response.error().status;
  if (status >= 200 && status <= 299) return {};
  return fail("Bridge admin error: {}", http::status_text(status));
}

void notify_history_updated(const std::string& project_id, const std::string& topic_id) {
  post_notice("/admin/notify-history-updated", Json{{"projectId", project_id}, {"topicId", topic_id}});
}

void notify_confirm_required(const Json& needs_confirmation, const std::string& project_id,
                             const std::string& topic_id) {
  post_notice("/admin/broadcast-confirm-required", confirm_required_body(needs_confirmation, project_id, topic_id));
}

namespace testing {
void wait_for_notices() {
  std::unique_lock lock(notices_mutex);
  notices_done.wait(lock, [] { return notices_running == 0; });
}
void accept_own_listener(bool accept) { g_accept_own_listener = accept; }
}  // namespace testing

}  // namespace korv::bridge
