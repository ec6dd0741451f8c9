// Linked into korvane_e2e only (never into korvane): lets an end-to-end test
// drive the real program. When KORV_E2E_DRIVER names a Unix socket, the
// program connects to it at start and, once the page of window "main" has
// loaded, evaluates the JavaScript the test sends in that page, through the
// same window.__KORV__ the frontend uses. KORV_E2E_RESOURCE_DIR, when set,
// is the resource folder.
//
// Lines, one JSON object each:
//   program -> test  {"type":"hello","pid":N}  {"type":"loaded"}
//                    {"type":"result","id":N,"ok":true,"value":V}
//                    {"type":"result","id":N,"ok":false,"error":"text"}
// KORV_E2E_HOLD_POSTS holds the page's POSTed calls (see below);
// KORV_E2E_EXIT_DRAIN_MS sets the road out's bound, for a test that would
// only wait it out.
//
//   test -> program  {"id":N,"js":"body of an async function"}
//                    {"id":N,"timer_ms":M}: a timer of M ms on the main loop;
//                    its result is the ms from this line's arrival to its firing
//                    {"id":N,"posts":"held"|"release"|"release-newest"}: how
//                    many POSTed calls are held now, or every one (the newest
//                    only) taken now: how many
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "scheduling/scheduler_world.hpp"
#include "platform/http/http_client.hpp"
#include "webview/application.hpp"
#include "webview/gtk_thread.hpp"

namespace {

using korv::webview::Application;

class Driver {
 public:
  Driver(int fd, Application& app) : fd_(fd), app_(app) {}

  void send_line(const std::string& line) {
    std::lock_guard lock(write_mutex_);
    std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // The application is going: no evaluation is asked of it from now on.
  void application_gone() {
    std::lock_guard lock(app_mutex_);
    gone_ = true;
  }

  void read_requests() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = buffer.find('\n')) != std::string::npos) {
        handle(buffer.substr(0, newline));
        buffer.erase(0, newline + 1);
      }
    }
  }

 private:
  void handle(const std::string& line) {
    auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object() || !request["id"].is_number_integer()) return;
    const auto id = request["id"].get<long long>();
    if (request["timer_ms"].is_number_unsigned()) return start_timer(id, request["timer_ms"].get<unsigned>());
    if (request["posts"].is_string()) return posts(id, request["posts"].get<std::string>());
    if (!request["js"].is_string()) return;
    std::lock_guard lock(app_mutex_);
    if (gone_) return;
    app_.evaluate("main", request["js"].get<std::string>(), [this, id](korv::Result<std::string> result) {
      if (result)
        send_line(R"({"type":"result","id":)" + std::to_string(id) + R"(,"ok":true,"value":)" + *result + "}");
      else
        send_line(nlohmann::json{{"type", "result"}, {"id", id}, {"ok", false}, {"error", result.error()}}.dump());
    });
  }

  void posts(long long id, std::string what) {
    korv::webview::later_on_gtk_thread([this, id, what = std::move(what)] {
      std::lock_guard lock(app_mutex_);
      if (gone_) return;
      const std::size_t n = what == "held" ? app_.held_posted_calls_for_testing()
                                           : app_.release_posted_calls_for_testing(what == "release-newest");
      send_line(R"({"type":"result","id":)" + std::to_string(id) + R"(,"ok":true,"value":)" + std::to_string(n) + "}");
    });
  }

  void start_timer(long long id, unsigned ms) {
    struct Timer {
      Driver* driver;
      long long id;
      std::chrono::steady_clock::time_point arrived;
    };
    auto* timer = new Timer{this, id, std::chrono::steady_clock::now()};
    korv::webview::later_on_gtk_thread([timer, ms] {
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, ms,
          [](gpointer data) -> gboolean {
            auto* t = static_cast<Timer*>(data);
            const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - t->arrived;
            t->driver->send_line(R"({"type":"result","id":)" + std::to_string(t->id) + R"(,"ok":true,"value":)" +
                                 std::to_string(waited.count()) + "}");
            return G_SOURCE_REMOVE;
          },
          timer, [](gpointer data) { delete static_cast<Timer*>(data); });
    });
  }

  int fd_;
  Application& app_;
  std::mutex write_mutex_;
  std::mutex app_mutex_;
  bool gone_ = false;
};

int connect_to(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const bool installed = [] {
  korv::webview::add_startup_hook([](Application& app) {
    if (const char* dir = std::getenv("KORV_E2E_RESOURCE_DIR"); dir && *dir) app.set_resource_dir(dir);
    // The test's own certificate authority, trusted by this test program only.
    if (const char* ca = std::getenv("KORV_E2E_CA_BUNDLE"); ca && *ca) korv::http::set_ca_bundle_for_testing(ca);
    // Comma-separated "host:port:address" entries: test host names answered on loopback.
    if (const char* resolve = std::getenv("KORV_E2E_RESOLVE"); resolve && *resolve) {
      std::vector<std::string> entries;
      for (std::string_view rest = resolve; !rest.empty();) {
        const auto comma = rest.find(',');
        entries.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      korv::http::testing::set_resolve_overrides(std::move(entries));
    }
    // "start,pass" in milliseconds: a scheduler that runs its passes at once.
    if (const char* t = std::getenv("KORV_E2E_SCHEDULER_MS"); t && *t) {
      unsigned start = 0, pass = 0;
      if (std::sscanf(t, "%u,%u", &start, &pass) == 2)
        korv::scheduling::set_real_timing({.start_delay = std::chrono::milliseconds(start),
                                           .pass_interval = std::chrono::milliseconds(pass)});
    }
    // "ms" or "ms,fail": each call POSTed (large data) is taken that long
    // after it arrived, or then fails as a request.
    if (const char* hold = std::getenv("KORV_E2E_HOLD_POSTS"); hold && *hold) {
      const std::string_view h = hold;
      app.hold_posted_calls_for_testing(std::chrono::milliseconds(std::strtoul(hold, nullptr, 10)),
                                        h.ends_with(",fail"));
    }
    if (const char* bound = std::getenv("KORV_E2E_EXIT_DRAIN_MS"); bound && *bound)
      app.set_exit_drain_bound_for_testing(std::chrono::milliseconds(std::strtoul(bound, nullptr, 10)));
    const char* path = std::getenv("KORV_E2E_DRIVER");
    if (!path || !*path) return;
    const int fd = connect_to(path);
    if (fd < 0) {
      std::fprintf(stderr, "[e2e] cannot reach the test driver at %s\n", path);
      return;
    }
    // Lives as long as the process: the reader thread may outlast the application.
    auto* driver = new Driver(fd, app);
    driver->send_line(R"({"type":"hello","pid":)" + std::to_string(::getpid()) + "}");
    app.on_page_load([driver](korv::Window& w) {
      if (w.label() == "main") driver->send_line(R"({"type":"loaded"})");
    });
    app.add_resource([driver] { driver->application_gone(); });
    std::thread([driver] { driver->read_requests(); }).detach();
  });
  return true;
}();

}  // namespace
