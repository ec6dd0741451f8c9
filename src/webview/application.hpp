#pragma once
// Our application layer on WebKitGTK: window "main" showing the embedded
// frontend through the "korv" URI scheme, commands from the page, events to
// it, run and window events, the resource table, exit and restart.
//
//   webview::Application app;                       // the built-in configuration
//   app.on_invoke([&](IpcCall&& call) { return dispatcher.invoke(std::move(call)); });
//   app.on_window_event([&](Window& w, webview::WindowEvent e) { ... });
//   app.on_setup([&](webview::Application& a) -> Status { ...; return {}; });
//   return app.run([&](webview::Application& a, const webview::RunEvent& e) { ... });
//
// The page sees `window.__KORV__.invoke(command, args)` (a Promise of the JSON
// value; a rejection carries the error text itself, a string; an ArrayBuffer
// or typed array as `args` is a raw-bytes payload) and
// `window.__KORV__.listen(event, handler)` (the handler gets {event, payload};
// the returned function stops listening). Commands are accepted only from the
// top frame of a webview that shows our own scheme's origin.
//
// Everything runs on the thread that calls run() (the GTK thread) unless a
// function says it may be called from any thread. No GTK type appears here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/tracked_events.hpp"
#include "core/result.hpp"
#include "core/embedded_assets.hpp"
#include "webview/scheme.hpp"
#include "webview/updater.hpp"

namespace korv::webview {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Korv";
  // A path inside the frontend ("index.html"), or an absolute URL.
  std::string url = "index.html";
  int width = 1440;
  int height = 900;
  int min_width = 1200;
  int min_height = 750;
};

struct AppConfig {
  WindowConfig main_window;
  // Sent with every asset the scheme serves.
  std::string content_security_policy;
  // The frontend served by the scheme.
  std::span<const assets::EmbeddedAsset> assets;
  updater::UpdaterSettings updater;
  // Local storage and caches kept in the user's data folders; off keeps them
  // in memory (tests). One setting per process: the first application's.
  bool persistent_page_data = true;
};

// The configuration built into the program: window "main", the content
// security policy, and the frontend embedded at build time.
AppConfig built_in_config();

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  // ExitRequested only: the requested code; absent when the user closed the
  // last window.
  std::optional<int> code;
};

enum class WindowEvent {
  CloseRequested,  // the user (or the window manager) asked to close it; the close goes on
  Destroyed,
};

using ResourceId = std::uint64_t;

// What the road out waits for before it closes anything: the calls it has
// already accepted, and those the page had sent whose POST is still on its
// way. `begin` runs once as the road starts (from then on the later calls
// are refused); the loop keeps turning, so work queued for the window's
// thread still runs, until `settled` answers true and no such POST is
// awaited, or EXIT_DRAIN_BOUND has passed; then `abandon` names what was
// left, on standard error, and none of it may start from then on. The bound
// is longer than the 10 s a save waits for another copy's lock, so a save
// that waits still lands.
struct ExitDrain {
  std::function<void()> begin;
  std::function<bool()> settled;
  std::function<std::vector<std::string>()> abandon;
};
inline constexpr std::chrono::seconds EXIT_DRAIN_BOUND{15};

class Application : public AppHandle, public TrackedEvents {
 public:
  Application();
  explicit Application(AppConfig config);
  // A live application that never exited clears its resource table here.
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // --- set-up, before run() ---
  // The one invoke handler. Returning false rejects the call with
  // "Command {} not found".
  void on_invoke(std::function<bool(IpcCall&&)> handler);
  // The commands whose answer may be beyond the size the page fetches
  // (a file's content, an image): a call of one starts only while the
  // window has room for more large answers (answer_room.hpp). GTK thread.
  void answers_large(std::function<bool(std::string_view command)> is_large);
  void on_window_event(std::function<void(Window&, WindowEvent)> handler);
  // Runs once, on the GTK thread, when window "main" exists; a failure ends
  // the start (run() reports it and returns 1).
  void on_setup(std::function<Status(Application&)> setup);
  // What every road out (exit, restart, a signal, window "main" closed)
  // finishes first. Open file dialogs are cancelled as the road starts.
  void on_exit_drain(ExitDrain drain);

  // Creates the window and runs the setup callback, then runs the event loop
  // until the application exits. Returns 1 only when the start fails: once
  // the road out is done the process ends with the exit code (standard
  // streams flushed, no destructors run), from whatever loop took it, a
  // modal dialog's nested one included; after a restart request the process
  // is replaced. SIGTERM, SIGINT and SIGHUP become an exit request with 128 +
  // the signal's number, so a terminated program still takes the road out
  // (and stops its children).
  int run(std::function<void(Application&, const RunEvent&)> on_run_event = {});

  // --- AppHandle (emit, exit and restart may be called from any thread) ---
  void emit(std::string_view event, std::string payload_json) override;
  // TrackedEvents: the receipt runs once every page has run the event's script.
  void emit_tracked(std::string_view event, std::string payload_json, std::function<void()> delivered) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  Window* window(std::string_view label) override;
  std::shared_ptr<ChildWebview> child_webview(std::string_view label) override;
  // Exit request with this code; the window closes without a close request.
  void exit(int code) override;
  // Ends like exit(0), then replaces the process with a fresh start of the
  // same program and arguments.
  void restart() override;

  // --- the resource table (any thread) ---
  // Holds a shared reference until the table is cleared (after the exit run
  // event, before a restart, and when the process ends without one).
  ResourceId add_resource(std::shared_ptr<void> resource);
  ResourceId add_resource(std::function<void()> on_drop);
  // Gives up the table's reference; false for an unknown id.
  bool close_resource(ResourceId id);

  // --- windows ---
  // Decodes a PNG (or any format GdkPixbuf reads) and makes it the icon.
  Status set_icon(std::string_view label, std::span<const std::uint8_t> image);
  Status focus(std::string_view label);
  // Where resource_dir() points from now on (an embedder or a test program).
  void set_resource_dir(std::filesystem::path dir);

  // --- driving the application from a test or a test program ---
  // Creates the window and runs the setup callback without entering the loop
  // (run() does this itself).
  Status start(std::function<void(Application&, const RunEvent&)> on_run_event = {});
  // Runs the event loop until `done` answers true, the application exits, or
  // the time is up. Returns the exit code once the application has exited.
  std::optional<int> pump(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Whether the window's page has finished loading.
  bool loaded(std::string_view label) const;
  // Runs `body` as the body of an async function in the window's page and
  // hands over the JSON text of its value (undefined as "null"), or the text
  // of what it threw. Any thread; `done` runs on the GTK thread.
  void evaluate(std::string_view label, std::string body, std::function<void(Result<std::string>)> done);
  // Called (GTK thread) each time a window's page finishes loading; adds to
  // the handlers already there.
  void on_page_load(std::function<void(Window&)> handler);
  // Tests only: each call POSTed from now on (large data) is taken `hold`
  // after it arrived, as if it had been that long on its way, or, with
  // `fails`, then fails as a request, so that the page's fetch rejects.
  void hold_posted_calls_for_testing(std::chrono::milliseconds hold, bool fails = false);
  // Tests only: the key the page's messages carry, to send hand-made ones.
  std::string ipc_key_for_testing() const;
  // Tests only, on the GTK thread: how many POSTed calls are held now, and
  // taking every one of them at once, or only the newest, which lets a test
  // choose the order they land in (their hold ends when the test has made
  // its point, not at its time): how many were taken.
  // Tests only: the road out's bound (EXIT_DRAIN_BOUND) for a test that
  // does not prove the bound itself and would only wait it out.
  void set_exit_drain_bound_for_testing(std::chrono::milliseconds bound);
  std::size_t held_posted_calls_for_testing() const;
  std::size_t release_posted_calls_for_testing(bool newest_only = false);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Called with every Application as start() begins, before the window exists.
// Lets a program that links an extra piece (the end-to-end test program's
// driver) reach the application; registered from a static initialiser.
void add_startup_hook(std::function<void(Application&)> hook);

}  // namespace korv::webview
