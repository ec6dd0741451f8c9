#pragma once
// The state one Application shares among the webview layer's files: its
// windows, the handlers it was given, pending events and where it stands on
// the road out. Everything here belongs to the GTK thread unless a member
// says it is guarded. Internal to src/webview.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "webview/call_order.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/answer_room.hpp"
#include "webview/application.hpp"
#include "webview/asset_responder.hpp"
#include "webview/child_webviews.hpp"
#include "webview/event_script.hpp"
#include "webview/ipc_message.hpp"
#include "webview/kept_answers.hpp"
#include "webview/post_turns.hpp"
#include "webview/resource_table.hpp"

namespace korv::webview {

struct ReplySlot;
struct AnswerSettles;

// One webview window. Kept until the application goes, so a Window& handed
// to a command stays valid after the window closed.
class WebviewWindow : public Window {
 public:
  WebviewWindow(Application::Impl* owner, std::string label) : owner(owner), label_(std::move(label)) {
    kept_answers.on_room = [this] { answer_room.room_made(); };
  }
  ~WebviewWindow() override {
    if (content) {
      g_signal_handlers_disconnect_by_data(content, this);
      g_object_unref(content);
    }
  }
  std::string label() const override { return label_; }
  Result<std::shared_ptr<ChildWebview>> add_child_webview(ChildWebviewOptions options) override;

  Application::Impl* owner;
  std::string label_;
  GtkWidget* widget = nullptr;
  GtkWidget* overlay = nullptr;  // holds the view and the child webviews above it
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::atomic<bool> alive{false};
  bool loaded = false;
  CallOrder order;  // the page's calls, in the order it made them
  // The largest answers, by name, until the page fetches them (ipc_reply.cpp);
  // let go when another page starts.
  KeptAnswers kept_answers;
  // The calls that would build more large answers than the page has room
  // for wait here, in the page's order.
  AnswerRoom answer_room{[this] { return kept_answers.bytes() + kept_answers.on_way(); }};
  // The messages that kept a POST's place, answered in the POST's turn.
  PostTurns post_turns;
};

struct Application::Impl : std::enable_shared_from_this<Impl> {
  enum class State { Idle, Running, Exiting, Exited };

  Impl(Application* a, AppConfig c);

  Application* app;
  AppConfig config;
  const std::string ipc_key;

  std::function<bool(IpcCall&&)> invoke_handler;
  // The commands whose answer may be large (Application::answers_large).
  std::function<bool(std::string_view)> answers_large;
  std::function<void(Window&, WindowEvent)> window_handler;
  std::function<Status(Application&)> setup;
  std::function<void(Application&, const RunEvent&)> run_handler;
  ExitDrain exit_drain;
  std::vector<std::function<void(Window&)>> page_load_handlers;
  // Tests only (Application::hold_posted_calls_for_testing).
  std::chrono::milliseconds posted_call_hold{0};
  bool posted_call_fails = false;
  std::chrono::milliseconds exit_drain_bound = EXIT_DRAIN_BOUND;  // another only in tests
  struct HeldPost;
  std::vector<HeldPost*> held_posts;  // GTK thread
  void take_held(HeldPost* held);

  mutable std::mutex windows_mutex;
  std::vector<std::unique_ptr<WebviewWindow>> windows;
  const std::shared_ptr<ChildWebviews> children = std::make_shared<ChildWebviews>();

  ResourceTable resources;
  std::atomic<bool> resources_cleared{false};

  mutable std::mutex resource_dir_mutex;
  std::optional<std::filesystem::path> found_resource_dir;

  std::mutex events_mutex;
  std::vector<PendingEvent> pending_events;
  bool delivery_scheduled = false;
  int deliveries_in_flight = 0;  // GTK thread only

  State state = State::Idle;            // GTK thread only
  std::atomic<bool> exit_asked{false};  // an exit or restart request is on its way
  int exit_code = 0;
  bool ends_process = false;  // run() drives the loop: the road out ends the process
  std::vector<guint> signal_sources;
  enum class Drain { NotYet, Running, Done };
  Drain drain = Drain::NotYet;  // GTK thread only
  // A road out asked for while the drain ran: taken once it ends.
  std::optional<std::pair<std::optional<int>, bool>> finish_after_drain;

  void run_event(RunEvent e) {
    if (run_handler) run_handler(*app, e);
  }
  void clear_resources() {
    resources_cleared = true;
    resources.clear();
  }

  // life_cycle.cpp
  Status start();
  void request_exit(int code, bool restart);
  void finish(std::optional<int> code, bool restart);
  void watch_signals();

  // exit_drain.cpp
  // Waits, with the loop turning, for the accepted calls (at most
  // EXIT_DRAIN_BOUND); once per run. False while it runs (a road out asked
  // for meanwhile waits for it).
  bool drain_accepted_calls();
  // Each window's order begins the road out, and asks its page how many
  // calls it made.
  void ask_pages_what_they_sent();

  // windows.cpp
  WebviewWindow* find(std::string_view label) const;
  WebKitWebContext* web_context();
  Result<WebviewWindow*> create_window(const WindowConfig& wc);
  void destroy_windows();
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);

  // scheme_requests.cpp
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer);
  // `released` runs once WebKit has let go of the response's body (on the
  // thread that let go of it).
  static void finish_request(WebKitURISchemeRequest* request, AssetResponse response,
                             std::function<void()> released = {});

  // ipc_calls.cpp
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  Result<IpcMessage> read_message(JSCValue* value);
  void receive(WebviewWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void serve_call(WebviewWindow& w, WebKitURISchemeRequest* request);
  void serve_posted(WebviewWindow& w, WebKitURISchemeRequest* request, IpcMessage message);
  void hold_posted(WebviewWindow& w, WebKitURISchemeRequest* request, IpcMessage message);
  void send_kept(WebviewWindow& w, WebKitURISchemeRequest* request, const std::string& name);
  void take_call(WebviewWindow& w, IpcMessage message, std::shared_ptr<ReplySlot> slot);
  void run_call(WebviewWindow& w, IpcMessage message, std::shared_ptr<ReplySlot> slot,
                std::shared_ptr<AnswerSettles> settles, bool sent_before_quit);
  bool handle_framework_call(IpcCall& call);

  // events.cpp
  void emit(std::string_view event, std::string payload, std::function<void()> delivered = {});
  void deliver_events();
  void send_pending_events();
  void evaluate(WebviewWindow* w, const std::string& body, std::function<void(Result<std::string>)> done);
};

}  // namespace korv::webview
