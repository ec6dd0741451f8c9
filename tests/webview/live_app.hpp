#pragma once
// An Application of the webview layer running in the test process (under the
// test's Xvfb display), with a frontend made of in-memory pages and the
// test's own invoke handler. Steps run by pumping the GTK loop.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "webview/application.hpp"

namespace korv::test {

using namespace std::chrono_literals;

// Files of a frontend, packed like the build does.
class PageAssets {
 public:
  void add(std::string path, const std::string& content);
  // Packs the bytes as given, for damaged-asset cases.
  void add_raw(std::string path, std::string packed, std::size_t size, std::uint32_t crc);
  std::span<const assets::EmbeddedAsset> table();

 private:
  struct File {
    std::string path, packed;
    std::size_t size;
    std::uint32_t crc;
  };
  std::vector<File> files_;
  std::vector<assets::EmbeddedAsset> table_;
};

struct RecordedRunEvent {
  webview::RunEvent::Kind kind;
  std::optional<int> code;
};

class LiveApp {
 public:
  // `pages` must outlive the application; index.html is the start page
  // unless the configuration says otherwise.
  explicit LiveApp(PageAssets& pages, webview::WindowConfig window = {});

  webview::Application& app() { return *app_; }
  // Starts and waits for the page.
  void start();
  // Runs `body` as an async function in the page.
  Result<Json> eval(const std::string& body, std::chrono::milliseconds timeout = 20s);
  // window.__KORV__.invoke in the page: {"ok": value} or {"err": what it rejected with, "type": its typeof}.
  Json invoke(const std::string& command, const std::string& args_js = "undefined");
  // Destroys the application (app() is gone afterwards).
  void end() { app_.reset(); }
  // Pumps until `done` or the application exits.
  std::optional<int> pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

  std::function<bool(IpcCall&&)> on_invoke;  // what commands do; unset: nothing is handled
  std::function<void(Window&, webview::WindowEvent)> on_window_event;
  std::vector<RecordedRunEvent> run_events;
  std::vector<std::pair<std::string, webview::WindowEvent>> window_events;
  // Texts in the order things happened, for road-out checks.
  std::vector<std::string> journal;

 private:
  std::unique_ptr<webview::Application> app_;
};

}  // namespace korv::test
