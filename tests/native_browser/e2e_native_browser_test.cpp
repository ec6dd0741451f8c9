// The browser pane through the real program: a real child webview of window
// "main" showing loopback pages, driven by the page's own IPC, its locations
// arriving as events in window "main", and its pages reporting back to the
// loopback server what they can reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "support/e2e_test.hpp"
#include "support/e2e_x11.hpp"
#include "support/https_server.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kEvent[] = "native-browser-location";
// How long a page of the pane may take to load or report, on a busy machine.
constexpr auto kPageWait = 30s;

// Every pane page reports its size and visibility: on load and as they change.
// A report carries its page's query, since a page going away may still post
// after the next page did.
constexpr char kReporter[] = R"(<script>
  const post = (path, body) => fetch(path, {method: 'POST', body});
  const state = () => post('/state' + location.search, innerWidth + 'x' + innerHeight + ' ' + document.visibilityState);
  addEventListener('load', state);
  addEventListener('resize', state);
  document.addEventListener('visibilitychange', state);
</script>)";

// What a pane page can reach of the application.
constexpr char kProbe[] = R"(<script>
  addEventListener('load', async () => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    let fetched;
    try {
      const r = await fetch('korv://localhost/index.html');
      fetched = 'status ' + r.status;
    } catch (e) {
      fetched = 'refused';
    }
    post('/report', JSON.stringify({invoke: typeof window.__KORV__, handler: typeof (handlers && handlers.korv),
                                    fetched}));
  });
</script>)";

// A link to a new window over the whole page.
constexpr char kLink[] =
    R"(<a target="_blank" href="/elsewhere.html" style="position:fixed;inset:0;display:block">out</a>)";

class PaneE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
    const auto page = [](std::string body) {
      return test::ScriptedReply::text(200, "<!doctype html><meta charset=utf-8>" + body, "text/html");
    };
    server.route("GET", "/probe.html", page(std::string(kReporter) + kProbe));
    server.route("GET", "/link.html", page(std::string(kReporter) + kLink));
    server.route("GET", "/elsewhere.html", page("elsewhere"));
    // Attachments of a type the view cannot show and of one it can.
    for (const auto& [path, type] : {std::pair{"/download.bin", "application/octet-stream"},
                                     std::pair{"/download.txt", "text/plain"}}) {
      auto download = test::ScriptedReply::text(200, "not for the disk", type);
      download.headers.push_back({"Content-Disposition", "attachment; filename=\"pane-download.bin\""});
      server.route("GET", path, download);
    }
    server.fallback([](const test::RecordedRequest&) { return test::ScriptedReply::text(204, ""); });
  }

  // Waits for the event at or after index `from`; its index.
  std::optional<std::size_t> location(test::E2eApp& app, const std::string& url, bool new_window, std::size_t from) {
    const Json wanted = {{"url", url}, {"newWindow", new_window}};
    const auto deadline = std::chrono::steady_clock::now() + kPageWait;
    do {
      auto events = app.events(kEvent);
      if (!events) break;
      for (std::size_t k = from; k < events->size(); ++k)
        if ((*events)[k] == wanted) return k;
      std::this_thread::sleep_for(25ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "no location " << wanted.dump() << " from event " << from;
    return std::nullopt;
  }
  // Waits for the event after the ones already seen.
  bool next_location(test::E2eApp& app, const std::string& url, bool new_window) {
    auto at = location(app, url, new_window, seen);
    if (at) seen = *at + 1;
    return at.has_value();
  }

  // The last report posted to this path, by the page of this query when one is given.
  std::string last_report(const std::string& path, std::optional<std::string> page = std::nullopt) {
    std::string last;
    for (const auto& r : server.requests())
      if (r.method == "POST" && r.path == path && (!page || r.query == *page)) last = r.body;
    return last;
  }
  // Waits until the pane's page has last reported `body` to this path.
  bool reported(const std::string& path, const std::string& body, std::optional<std::string> page = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + kPageWait;
    do {
      if (last_report(path, page) == body) return true;
      std::this_thread::sleep_for(25ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  bool requested(const std::string& path) {
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path == path) return true;
    return false;
  }
  bool requested_soon(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kPageWait;
    do {
      if (requested(path)) return true;
      std::this_thread::sleep_for(25ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  test::LoopbackServer server{test::LoopbackServer::Scheme::Http};
  std::size_t seen = 0;
};

// Whether a file of the download's name is below `home`.
bool downloaded(const fs::path& home) {
  for (const auto& entry : fs::recursive_directory_iterator(home))
    if (entry.path().filename().string().starts_with("pane-download")) return true;
  return false;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

Json open_args(std::string url, double x, double y, double width, double height) {
  return {{"url", std::move(url)}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

TEST_F(PaneE2e, OutsidePagesLoadReportAndReachNothingOfTheApplication) {
  test::E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.listen_events(kEvent));
  const auto origin = server.origin();
  const auto host_and_port = origin.substr(std::string("http://").size());

  // Created at the normalised URL; the page has nothing of the application.
  const auto typed = "HTTP://" + host_and_port + "/a/../probe.html?first";
  ASSERT_TRUE(app.invoke("native_browser_open", open_args(typed, -5, 40, 300, 200)).value_or("failed").is_null());
  ASSERT_TRUE(next_location(app, origin + "/probe.html?first", false));
  ASSERT_TRUE(reported("/report", R"({"invoke":"undefined","handler":"undefined","fetched":"refused"})"))
      << last_report("/report");
  EXPECT_TRUE(reported("/state", "300x200 visible", "first")) << last_report("/state", "first");

  // A click on a link to a new window: one event, no window, the pane
  // stays. The pane sits at (0, 40): a click just above it is not the pane's.
  ASSERT_TRUE(app.invoke("native_browser_navigate", {{"url", origin + "/link.html"}}));
  ASSERT_TRUE(next_location(app, origin + "/link.html", false));
  ASSERT_TRUE(test::click_x11_window(app.pid(), "Korv", 20, 30));
  ASSERT_TRUE(test::click_x11_window(app.pid(), "Korv", 20, 60));
  ASSERT_TRUE(next_location(app, origin + "/elsewhere.html", true));

  // A download is refused: nothing reaches the disk. Its navigation ends with
  // a finished load of the page the pane stays on, after the response was
  // refused or its download cancelled; a file written later still is found
  // once the program has ended.
  for (const char* path : {"/download.bin", "/download.txt"}) {
    ASSERT_TRUE(app.invoke("native_browser_navigate", {{"url", origin + path}}));
    EXPECT_TRUE(requested_soon(path));
    ASSERT_TRUE(next_location(app, origin + "/link.html", false)) << path;
    EXPECT_FALSE(downloaded(app.home())) << path;
  }

  // The history both ways, and a reload: one finished load each.
  ASSERT_TRUE(app.invoke("native_browser_go_back"));
  ASSERT_TRUE(next_location(app, origin + "/probe.html?first", false));
  ASSERT_TRUE(app.invoke("native_browser_go_forward"));
  ASSERT_TRUE(next_location(app, origin + "/link.html", false));
  ASSERT_TRUE(app.invoke("native_browser_reload"));
  ASSERT_TRUE(next_location(app, origin + "/link.html", false));
  auto events = app.events(kEvent).value_or(std::vector<Json>{});
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Json& e) { return e["newWindow"] == true; }), 1);
  EXPECT_FALSE(requested("/elsewhere.html"));

  // Bounds, hiding and showing.
  ASSERT_TRUE(app.invoke("native_browser_set_bounds", {{"x", 10.5}, {"y", 20}, {"width", 320}, {"height", 240}}));
  EXPECT_TRUE(reported("/state", "320x240 visible", "")) << last_report("/state", "");
  ASSERT_TRUE(app.invoke("native_browser_hide"));
  EXPECT_TRUE(reported("/state", "320x240 hidden", "")) << last_report("/state", "");
  ASSERT_TRUE(app.invoke("native_browser_show"));
  EXPECT_TRUE(reported("/state", "320x240 visible", "")) << last_report("/state", "");

  // Opening a hidden pane shows it at the new place with the new page.
  ASSERT_TRUE(app.invoke("native_browser_hide"));
  ASSERT_TRUE(app.invoke("native_browser_open", open_args(origin + "/probe.html?second", 0, 0, 200, 150)));
  ASSERT_TRUE(next_location(app, origin + "/probe.html?second", false));
  EXPECT_TRUE(reported("/state", "200x150 visible", "second")) << last_report("/state", "second");

  // Closed: gone from the registry, so the next open makes a new one.
  EXPECT_TRUE(app.invoke("native_browser_close").value_or("failed").is_null());
  EXPECT_EQ(app.invoke("native_browser_set_bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}).error(),
            "Native browser is not running.");
  EXPECT_TRUE(app.invoke("native_browser_close").value_or("failed").is_null());
  EXPECT_TRUE(app.invoke("native_browser_show").value_or("failed").is_null());
  ASSERT_TRUE(app.invoke("native_browser_open", open_args(origin + "/probe.html?third", 0, 0, 100, 100)));
  ASSERT_TRUE(next_location(app, origin + "/probe.html?third", false));

  ASSERT_TRUE(app.close_main_window());
  ASSERT_TRUE(app.wait_exit(30s).has_value());
  const auto err = app.stderr_text();
  EXPECT_NE(err.find("[native-browser] open requested: " + typed + " at -5,40 300x200\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[native-browser] page loaded: " + origin + "/probe.html?first\n"), std::string::npos);
  EXPECT_NE(err.find("[native-browser] navigate requested: " + origin + "/link.html\n"), std::string::npos);
  EXPECT_NE(err.find("[native-browser] bounds updated: 10.5,20 320x240\n"), std::string::npos);
  EXPECT_EQ(count(err, "[native-browser] child WebView2 surface created\n"), 2u);
  EXPECT_EQ(count(err, "[native-browser] reused existing WebView2 surface\n"), 1u);
  EXPECT_FALSE(downloaded(app.home()));
}

}  // namespace
}  // namespace korv
