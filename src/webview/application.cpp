#include "webview/application.hpp"

#include <glib-unix.h>
#include <malloc.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/utf8_text.hpp"
#include "core/json.hpp"
#include "webview/ascii_json.hpp"
#include "webview/asset_responder.hpp"
#include "webview/child_webviews.hpp"
#include "webview/content_security_policy.hpp"
#include "webview/event_script.hpp"
#include "webview/gtk_thread.hpp"
#include "webview/ipc_message.hpp"
#include "webview/ipc_script.hpp"
#include "webview/private_folders.hpp"
#include "webview/resource_folder.hpp"
#include "webview/resource_table.hpp"
#include "webview/restart.hpp"

namespace korv::webview {

AppConfig built_in_config() {
  AppConfig config;
  config.content_security_policy = content_security_policy();
  config.assets = korv_embedded_assets_table();
  return config;
}

namespace {

// Large texts pass through this process on every large call: a message's
// body, the arguments read from it, a file's text, an answer's JSON text.
// glibc serves blocks that large with fresh pages each time and gives them
// back when they are freed, and each page fault is dear here (most of the
// time of a large call went to them). Kept in the heap, they are used again;
// at most LARGE_BLOCKS_KEPT bytes stay with the process after a peak.
constexpr int LARGE_BLOCKS_KEPT = 64 << 20;
void keep_large_blocks() {
  static const bool kept = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, LARGE_BLOCKS_KEPT);
    return true;
  }();
  (void)kept;
}

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void(Application&)>>& startup_hooks() {
  static std::vector<std::function<void(Application&)>> hooks;
  return hooks;
}

}  // namespace

void add_startup_hook(std::function<void(Application&)> hook) {
  std::lock_guard lock(hooks_mutex());
  startup_hooks().push_back(std::move(hook));
}

// One webview window. Kept until the application goes, so a Window& handed
// to a command stays valid after the window closed.
class WebviewWindow : public Window {
 public:
  WebviewWindow(Application::Impl* owner, std::string label) : owner(owner), label_(std::move(label)) {}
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
};

// One call's way back to the page: the script message's reply, or the scheme
// request that carried the call. Answered exactly once, on the GTK thread. A
// call that nobody answered is rejected when the last copy goes.
struct ReplySlot : std::enable_shared_from_this<ReplySlot> {
  // What the slot holds a reference on; these belong to the GTK thread.
  struct Road {
    WebKitScriptMessageReply* reply = nullptr;  // with its context
    JSCContext* context = nullptr;
    WebKitURISchemeRequest* request = nullptr;
  };
  static Road message_road(WebKitScriptMessageReply* r, JSCContext* c) {
    return {webkit_script_message_reply_ref(r), JSC_CONTEXT(g_object_ref(c)), nullptr};
  }
  static Road scheme_road(WebKitURISchemeRequest* request) {
    return {nullptr, nullptr, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))};
  }

  ReplySlot(std::weak_ptr<Application::Impl> owner, WebviewWindow* window, Road road, std::string cmd)
      : owner(std::move(owner)), window(window), road(road), command(std::move(cmd)) {}
  ~ReplySlot() {
    const bool unanswered = !answered.exchange(true);
    auto done = [road = road, unanswered, cmd = std::move(command)] {
      if (unanswered) reject(road, fmt::format("Command {} was dropped without an answer", cmd));
      release(road);
    };
    if (on_the_gtk_thread()) done();
    else later_on_gtk_thread(std::move(done));
  }
  static void reject(const Road& road, const std::string& text) {
    if (road.request) respond(road.request, 200, 'e', text);
    else webkit_script_message_reply_return_error_message(road.reply, text.c_str());
  }
  static void release(const Road& road) {
    if (road.reply) webkit_script_message_reply_unref(road.reply);
    if (road.context) g_object_unref(road.context);
    if (road.request) g_object_unref(road.request);
  }
  // Finishes a scheme request with an answer's text (see ipc_script.cpp).
  static void respond(WebKitURISchemeRequest* request, int status, char kind, std::string body);

  // An answer as text for the page (see ipc_script.cpp): a string itself,
  // decoded here (kind 's'), other JSON text as it is ('j'), or the error text
  // ('e'); large JSON text as pure ASCII ('j') where that is smaller. A string
  // holding NUL goes as its JSON text, so that no answer text holds a NUL byte.
  struct Answer {
    char kind;
    std::string text;
  };
  Answer text_answer(Result<std::string> result) const {
    if (!result) return {'e', std::move(result.error())};
    if (auto ascii = large_ascii(*result)) return {'j', std::move(ascii->text)};
    // A string the reader refuses (a lone surrogate escape) is left to the page.
    if (result->starts_with('"')) {
      auto text = json::read<std::string>(*result, json::ReadOptions{.positions = false});
      if (text && text->find('\0') == std::string::npos) return {'s', std::move(*text)};
    }
    if (!app::is_valid_utf8(*result) || result->find('\0') != std::string::npos) return {'e', not_json()};
    return {'j', std::move(*result)};
  }
  // A large answer's JSON text as pure ASCII, where that carries fewer bytes
  // to the page (see ascii_json.hpp).
  static std::optional<AsciiJson> large_ascii(const std::string& json) {
    if (json.size() <= IPC_LARGE || json.find('\0') != std::string::npos) return std::nullopt;
    auto ascii = ascii_json(json);
    if (!ascii || !ascii_is_smaller(*ascii)) return std::nullopt;
    return ascii;
  }
  std::string not_json() const { return fmt::format("Command {} answered with text that is not JSON", command); }

  // What the page gets for a JSON text (ipc_script.cpp reads it): null, true
  // and false as themselves, a string as the string itself (decoded here,
  // so a large text is converted once, straight from its UTF-8 bytes), and
  // any other value as [its JSON text], which the page parses itself so that
  // objects keep the order of their keys; a large value of either kind as
  // [its JSON text in pure ASCII] where that is smaller. Null for text that
  // is not UTF-8.
  JSCValue* value_of(const std::string& json) const {
    JSCContext* context = road.context;
    if (json == "null") return jsc_value_new_null(context);
    if (json == "true") return jsc_value_new_boolean(context, TRUE);
    if (json == "false") return jsc_value_new_boolean(context, FALSE);
    if (auto ascii = large_ascii(json)) return in_array(string_value(ascii->text));
    // A string the reader refuses (a lone surrogate escape) is left to the page.
    if (json.starts_with('"')) {
      if (auto text = json::read<std::string>(json, json::ReadOptions{.positions = false})) return string_value(*text);
    }
    if (!app::is_valid_utf8(json)) return nullptr;
    return in_array(string_value(json));
  }
  JSCValue* string_value(std::string_view utf8) const {
    GBytes* bytes = g_bytes_new_static(utf8.data(), utf8.size());
    JSCValue* value = jsc_value_new_string_from_bytes(road.context, bytes);
    g_bytes_unref(bytes);
    return value;
  }
  // [item], which takes the item.
  JSCValue* in_array(JSCValue* item) const {
    GPtrArray* array = g_ptr_array_new_with_free_func(g_object_unref);
    g_ptr_array_add(array, item);
    JSCValue* value = jsc_value_new_array_from_garray(road.context, array);
    g_ptr_array_unref(array);
    return value;
  }
  // GTK thread only.
  void send(Result<std::string> result);
  // Hands the large answer of a call that came by the scheme road over to the
  // page as the argument of a call into it (a response body reaches the page
  // in many small pieces, an argument in one), then answers the request with
  // the name it was handed under.
  void hand_over(Answer answer);

  std::weak_ptr<Application::Impl> owner;
  WebviewWindow* window;
  Road road;
  std::string command;
  std::atomic<bool> answered{false};
};

struct Application::Impl : std::enable_shared_from_this<Impl> {
  enum class State { Idle, Running, Exiting, Exited };

  explicit Impl(Application* a, AppConfig c) : app(a), config(std::move(c)), ipc_key(new_ipc_key()) {
    if (auto exe = current_executable()) found_resource_dir = find_resource_dir(*exe);
  }

  Application* app;
  AppConfig config;
  const std::string ipc_key;

  std::function<bool(IpcCall&&)> invoke_handler;
  std::function<void(Window&, WindowEvent)> window_handler;
  std::function<Status(Application&)> setup;
  std::function<void(Application&, const RunEvent&)> run_handler;
  std::vector<std::function<void(Window&)>> page_load_handlers;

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

  State state = State::Idle;                // GTK thread only
  std::atomic<bool> exit_asked{false};      // an exit or restart request is on its way
  int exit_code = 0;
  std::vector<guint> signal_sources;

  WebviewWindow* find(std::string_view label) const {
    std::lock_guard lock(windows_mutex);
    for (auto& w : windows)
      if (w->label() == label) return w.get();
    return nullptr;
  }

  void run_event(RunEvent e) {
    if (run_handler) run_handler(*app, e);
  }

  void clear_resources() {
    resources_cleared = true;
    resources.clear();
  }

  // --- start ---

  Status start() {
    set_gtk_thread();
    keep_large_blocks();
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    {
      std::vector<std::function<void(Application&)>> hooks;
      {
        std::lock_guard lock(hooks_mutex());
        hooks = startup_hooks();
      }
      for (auto& hook : hooks) hook(*app);
    }
    auto window = create_window(config.main_window);
    if (!window) return fail(window.error());
    state = State::Running;
    if (setup) {
      try {
        if (auto s = setup(*app); !s) return s;
      } catch (const std::exception& e) {
        return fail("setup failed: {}", e.what());
      }
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    later_on_gtk_thread([weak] {
      if (auto self = weak.lock(); self && self->state == State::Running) self->run_event({RunEvent::Kind::Ready, {}});
    });
    return {};
  }

  // One web context for the process (the scheme can be registered once):
  // the first application decides where page data lives.
  WebKitWebContext* web_context() {
    static WebKitWebContext* context = [persistent = config.persistent_page_data] {
      // Page data (local storage, caches) lives in the user's data and cache
      // folders; without a home folder, or when asked, it stays in memory.
      WebKitWebsiteDataManager* data = nullptr;
      const char* home = g_get_home_dir();
      if (persistent && home && *home && g_file_test(home, G_FILE_TEST_IS_DIR)) {
        auto* data_dir = g_build_filename(g_get_user_data_dir(), "korvane", "webview", nullptr);
        auto* cache_dir = g_build_filename(g_get_user_cache_dir(), "korvane", "webview", nullptr);
        auto* data_top = g_build_filename(g_get_user_data_dir(), "korvane", nullptr);
        auto* cache_top = g_build_filename(g_get_user_cache_dir(), "korvane", nullptr);
        make_private_folder(data_dir, data_top);
        make_private_folder(cache_dir, cache_top);
        g_free(data_top);
        g_free(cache_top);
        data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                        data_dir, "base-cache-directory", cache_dir, nullptr));
        g_free(data_dir);
        g_free(cache_dir);
      } else {
        data = webkit_website_data_manager_new_ephemeral();
      }
      auto* ctx = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
      const std::string scheme(SCHEME);
      webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), &Impl::on_scheme_request, nullptr, nullptr);
      auto* security = webkit_web_context_get_security_manager(ctx);
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
      return ctx;
    }();
    return context;
  }

  Result<WebviewWindow*> create_window(const WindowConfig& wc) {
    auto owned = std::make_unique<WebviewWindow>(this, wc.label);
    auto* w = owned.get();

    w->content = webkit_user_content_manager_new();
    const std::string allowed = std::string(ORIGIN) + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    const auto source = ipc_script(ipc_key);
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
    const std::string signal = "script-message-with-reply-received::" + std::string(IPC_HANDLER);
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(&Impl::on_script_message), w);
    const std::string handler(IPC_HANDLER);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler.c_str(), nullptr))
      return fail("cannot register the IPC handler");

    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", w->content, nullptr));
    g_object_set_data(G_OBJECT(w->view), "korv-window", w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), w);

    w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->widget), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->widget), wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
    w->overlay = gtk_overlay_new();
    ChildWebviews::manage_overlay(GTK_OVERLAY(w->overlay));
    gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(w->view));
    gtk_container_add(GTK_CONTAINER(w->widget), w->overlay);
    g_signal_connect(w->widget, "delete-event", G_CALLBACK(&Impl::on_delete), w);
    g_signal_connect(w->widget, "destroy", G_CALLBACK(&Impl::on_destroy), w);
    w->alive = true;
    {
      std::lock_guard lock(windows_mutex);
      windows.push_back(std::move(owned));
    }
    gtk_widget_show_all(w->widget);

    const auto url = wc.url.find("://") != std::string::npos ? wc.url : std::string(ORIGIN) + "/" + wc.url;
    webkit_web_view_load_uri(w->view, url.c_str());
    return w;
  }

  // --- the scheme ---

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    auto* w = view ? static_cast<WebviewWindow*>(g_object_get_data(G_OBJECT(view), "korv-window")) : nullptr;
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (w && path == IPC_CALL_PATH) {
      w->owner->serve_call(*w, request);
      return;
    }
    static const AppConfig nothing;  // a view that is not ours: no assets
    const AppConfig& config = w ? w->owner->config : nothing;
    finish_request(request, respond_with_asset(config.assets, path, config.content_security_policy));
  }

  static void finish_request(WebKitURISchemeRequest* request, AssetResponse response) {
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes =
        g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(r, response.status, response.reason.c_str());
    const auto semicolon = response.content_type.find(';');
    webkit_uri_scheme_response_set_content_type(r, response.content_type.substr(0, semicolon).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    for (const auto& [name, value] : response.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- IPC through the scheme (large data, see ipc_script.cpp) ---

  // Only the page of our origin in this window: a frame of another origin
  // inside it sends its own Origin.
  static bool scheme_caller_allowed(const WebviewWindow& w, WebKitURISchemeRequest* request) {
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!w.alive || !uri || !ipc_origin_allowed(uri)) return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return !origin || std::string_view(origin) == ORIGIN;
  }

  // The whole request body; nothing when it cannot be read. The page names
  // the length of its text in UTF-16 code units, so that its UTF-8 bytes
  // (at most three per unit) are read once into one buffer, whose pages
  // beyond the text are never touched.
  static std::optional<std::string> request_body(WebKitURISchemeRequest* request) {
    std::string out;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return out;
    constexpr std::size_t most_reserved = std::size_t{1} << 30;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* units = headers ? soup_message_headers_get_one(headers, "X-Korv-Length") : nullptr;
    const auto named = units ? std::strtoull(units, nullptr, 10) : 0;
    std::size_t room = named > 0 && named < most_reserved / 3 ? named * 3 + 1 : std::size_t{64} * 1024;
    std::size_t size = 0;
    bool read = true;
    for (;;) {
      gsize got = 0;
      out.resize_and_overwrite(room, [&](char* data, std::size_t) {
        read = g_input_stream_read_all(in, data + size, room - size, &got, nullptr, nullptr);
        return size + got;
      });
      size += got;
      if (!read || size < room) break;
      room *= 2;
    }
    g_object_unref(in);
    if (!read) return std::nullopt;
    return out;
  }

  // A call POSTed to IPC_CALL_PATH; the response carries its answer.
  void serve_call(WebviewWindow& w, WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!scheme_caller_allowed(w, request) || !method || std::string_view(method) != "POST")
      return ReplySlot::respond(request, 403, 'e', std::string(IPC_REFUSED_ORIGIN));
    auto body = request_body(request);
    if (!body) return ReplySlot::respond(request, 400, 'e', std::string(IPC_MALFORMED));
    auto message = read_ipc_message(std::move(*body), ipc_key);
    if (!message) return ReplySlot::respond(request, 403, 'e', message.error());
    auto slot = std::make_shared<ReplySlot>(weak_from_this(), &w, ReplySlot::scheme_road(request), message->command);
    run_call(w, std::move(*message), std::move(slot));
  }

  // --- IPC ---

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<WebviewWindow*>(data);
    w->owner->receive(*w, value, reply);
    return TRUE;
  }

  static std::string value_text(JSCValue* v) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
  }

  Result<IpcMessage> read_message(JSCValue* value) {
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      auto message = read_ipc_message(std::string_view(text), ipc_key);
      g_free(text);
      return message;
    }
    if (!jsc_value_is_array(value)) return fail(std::string(IPC_REFUSED_ORIGIN));
    std::string parts[4];
    for (guint i = 0; i < 4; ++i) {
      JSCValue* part = jsc_value_object_get_property_at_index(value, i);
      if (!jsc_value_is_string(part)) {
        g_object_unref(part);
        return fail(std::string(IPC_REFUSED_ORIGIN));
      }
      parts[i] = value_text(part);
      g_object_unref(part);
    }
    return read_ipc_message(parts[0], parts[1], std::move(parts[2]), std::move(parts[3]), ipc_key);
  }

  void receive(WebviewWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri || !ipc_origin_allowed(uri)) {
      webkit_script_message_reply_return_error_message(reply, std::string(IPC_REFUSED_ORIGIN).c_str());
      return;
    }
    auto message = read_message(value);
    if (!message) {
      webkit_script_message_reply_return_error_message(reply, message.error().c_str());
      return;
    }
    auto slot = std::make_shared<ReplySlot>(weak_from_this(), &w,
                                            ReplySlot::message_road(reply, jsc_value_get_context(value)), message->command);
    run_call(w, std::move(*message), std::move(slot));
  }

  void run_call(WebviewWindow& w, IpcMessage message, std::shared_ptr<ReplySlot> slot) {
    IpcCall call;
    call.command = std::move(message.command);
    call.payload = std::move(message.payload);
    call.bytes = std::move(message.bytes);
    call.window = &w;
    call.answer = [slot](Result<std::string> result) {
      if (slot->answered.exchange(true)) return;  // answered already: the first answer stands
      if (on_the_gtk_thread()) slot->send(std::move(result));
      else later_on_gtk_thread([slot, result = std::move(result)]() mutable { slot->send(std::move(result)); });
    };
    if (handle_framework_call(call)) return;
    bool handled = false;
    try {
      handled = invoke_handler && invoke_handler(std::move(call));
    } catch (const std::exception& e) {
      // Nothing may unwind through WebKit's C frames; the call still gets its answer.
      if (!slot->answered.exchange(true)) slot->send(fail("Command {} failed: {}", slot->command, e.what()));
      return;
    }
    if (!handled && !slot->answered.exchange(true)) slot->send(fail("Command {} not found", slot->command));
  }

  // The process plugin: exit and restart asked by the page.
  bool handle_framework_call(IpcCall& call) {
    if (call.command == "plugin:process|exit") {
      int code = 0;
      auto args = nlohmann::json::parse(call.payload, nullptr, false);
      if (args.is_object() && args.contains("code")) {
        if (!args["code"].is_number_integer()) {
          call.answer(fail("invalid args `code` for command `exit`: expected an integer"));
          return true;
        }
        code = args["code"].get<int>();
      }
      call.answer(std::string("null"));
      app->exit(code);
      return true;
    }
    if (call.command == "plugin:process|restart") {
      call.answer(std::string("null"));
      app->restart();
      return true;
    }
    return false;
  }

  // --- events ---

  void emit(std::string_view event, std::string payload, std::function<void()> delivered = {}) {
    if (!valid_event_name(event)) {
      std::fprintf(stderr, "[webview] event dropped: invalid name \"%.*s\"\n", static_cast<int>(event.size()),
                   event.data());
      if (delivered) delivered();
      return;
    }
    if (!valid_event_payload(payload)) {
      std::fprintf(stderr, "[webview] event %.*s dropped: its payload is not JSON\n", static_cast<int>(event.size()),
                   event.data());
      if (delivered) delivered();
      return;
    }
    {
      std::lock_guard lock(events_mutex);
      pending_events.push_back({std::string(event), std::move(payload), std::move(delivered)});
      if (delivery_scheduled) return;
      delivery_scheduled = true;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    on_gtk_thread([weak] {
      if (auto self = weak.lock()) self->deliver_events();
    });
  }

  // At most one delivery is in flight: what comes meanwhile waits and goes as
  // the next batch once the pages have run this one. Handing the web process
  // a script per main-loop turn instead would queue scripts there faster than
  // the page runs them, and every event would wait behind that queue.
  void deliver_events() {
    if (deliveries_in_flight > 0) return;  // the completion comes back here
    send_pending_events();
  }

  void send_pending_events() {
    std::vector<PendingEvent> batch;
    {
      std::lock_guard lock(events_mutex);
      batch.swap(pending_events);
      delivery_scheduled = false;
    }
    if (batch.empty()) return;
    // The events' receipts run once every page has run every script.
    auto receipts = std::make_shared<BatchReceipts>(batch);
    const auto scripts = delivery_scripts(batch);
    std::vector<WebviewWindow*> targets;
    {
      std::lock_guard lock(windows_mutex);
      for (auto& w : windows)
        if (w->alive && w->loaded) targets.push_back(w.get());
    }
    struct Delivery {
      std::weak_ptr<Impl> app;
      std::shared_ptr<BatchReceipts> receipts;
    };
    for (auto* w : targets)
      for (const auto& script : scripts) {
        ++deliveries_in_flight;
        webkit_web_view_evaluate_javascript(
            w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
              if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                g_object_unref(value);
              delivery->receipts.reset();
              auto self = delivery->app.lock();
              if (!self) return;
              if (--self->deliveries_in_flight == 0) self->deliver_events();
            },
            new Delivery{weak_from_this(), receipts});
      }
  }

  // --- page evaluation ---

  struct Evaluation {
    std::function<void(Result<std::string>)> done;
  };

  void evaluate(WebviewWindow* w, const std::string& body, std::function<void(Result<std::string>)> done) {
    if (!w || !w->alive) {
      done(fail("window not found"));
      return;
    }
    // Events emitted before this evaluation reach the page before it runs.
    send_pending_events();
    auto* e = new Evaluation{std::move(done)};
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string text = error ? error->message : "evaluation failed";
            if (error) g_error_free(error);
            e->done(fail(std::move(text)));
            return;
          }
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          std::string out = json ? json : "null";
          g_free(json);
          g_object_unref(value);
          e->done(std::move(out));
        },
        e);
  }

  // --- windows ---

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebviewWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    w->loaded = true;
    for (auto& handler : w->owner->page_load_handlers) handler(*w);
  }

  static gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    std::fprintf(stderr, "[webview] the web process ended (%s); reloading\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    webkit_web_view_reload(view);
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebviewWindow*>(data);
    auto* self = w->owner;
    if (self->state == State::Running && self->window_handler) self->window_handler(*w, WindowEvent::CloseRequested);
    return FALSE;  // the close goes on
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebviewWindow*>(data);
    auto* self = w->owner;
    w->alive = false;
    w->loaded = false;
    w->widget = nullptr;
    w->overlay = nullptr;
    g_object_set_data(G_OBJECT(w->view), "korv-window", nullptr);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->content, w);
    if (self->window_handler) self->window_handler(*w, WindowEvent::Destroyed);
    if (self->state != State::Running) return;
    bool any_alive = false;
    {
      std::lock_guard lock(self->windows_mutex);
      for (auto& other : self->windows) any_alive = any_alive || other->alive;
    }
    // The last window went without an exit request: the user ended the
    // application, which asks without a code and exits with 0.
    if (!any_alive && !self->exit_asked.exchange(true)) {
      std::weak_ptr<Impl> weak = self->weak_from_this();
      later_on_gtk_thread([weak] {
        if (auto s = weak.lock()) s->finish(std::nullopt, false);
      });
    }
  }

  void destroy_windows() {
    std::vector<GtkWidget*> widgets;
    {
      std::lock_guard lock(windows_mutex);
      for (auto& w : windows)
        if (w->alive && w->widget) widgets.push_back(w->widget);
    }
    for (auto* widget : widgets) gtk_widget_destroy(widget);
  }

  // --- exit and restart ---

  void request_exit(int code, bool restart) {
    exit_asked = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    later_on_gtk_thread([weak, code, restart] {
      if (auto self = weak.lock()) self->finish(code, restart);
    });
  }

  // The road out: exit requested, windows closed, the exit event, the
  // resource table cleared; then the loop stops (or the process restarts).
  void finish(std::optional<int> code, bool restart) {
    if (state != State::Running) return;
    state = State::Exiting;
    run_event({RunEvent::Kind::ExitRequested, code});
    destroy_windows();
    run_event({RunEvent::Kind::Exit, {}});
    clear_resources();
    exit_code = code.value_or(0);
    for (auto id : signal_sources) g_source_remove(id);
    signal_sources.clear();
    state = State::Exited;
    if (restart) {
      auto replaced = replace_process();
      std::fprintf(stderr, "[webview] %s\n", replaced.error().c_str());
      exit_code = 1;
    }
  }

  void watch_signals() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      std::weak_ptr<Impl> weak = weak_from_this();
      auto* heap = new std::pair<std::weak_ptr<Impl>, int>(weak, sig);
      signal_sources.push_back(g_unix_signal_add_full(
          G_PRIORITY_DEFAULT, sig,
          [](gpointer data) -> gboolean {
            auto* p = static_cast<std::pair<std::weak_ptr<Impl>, int>*>(data);
            if (auto self = p->first.lock()) self->app->exit(128 + p->second);
            return G_SOURCE_CONTINUE;
          },
          heap, [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<Impl>, int>*>(data); }));
    }
  }
};

Result<std::shared_ptr<ChildWebview>> WebviewWindow::add_child_webview(ChildWebviewOptions options) {
  std::weak_ptr<Application::Impl> weak = owner->weak_from_this();
  return call_on_gtk_thread<std::shared_ptr<ChildWebview>>(
      [this, weak, options = std::move(options)]() mutable -> Result<std::shared_ptr<ChildWebview>> {
        auto app = weak.lock();
        if (!app || !alive || !overlay) return fail("window {} is closed", label_);
        if (app->find(options.label) || app->children->find(options.label))
          return fail("a webview with the label {} already exists", options.label);
        return app->children->add(GTK_OVERLAY(overlay), std::move(options));
      });
}

void ReplySlot::respond(WebKitURISchemeRequest* request, int status, char kind, std::string body) {
  AssetResponse r;
  r.status = status;
  r.reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 403 ? "Forbidden" : "Not Found";
  r.content_type = "text/plain; charset=utf-8";
  r.headers["X-Korv-Answer"] = std::string(1, kind);
  r.headers["Cache-Control"] = "no-store";
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.body = std::move(body);
  Application::Impl::finish_request(request, std::move(r));
}

void ReplySlot::send(Result<std::string> result) {
  if (road.request) {
    const bool large = result && result->size() > IPC_LARGE;
    auto self = owner.lock();
    auto answer = text_answer(std::move(result));
    if (large && answer.kind != 'e' && self && window->alive) hand_over(std::move(answer));
    else respond(road.request, 200, answer.kind, std::move(answer.text));
    return;
  }
  if (!result) {
    webkit_script_message_reply_return_error_message(road.reply, result.error().c_str());
    return;
  }
  JSCValue* value = value_of(*result);
  if (!value) {
    reject(road, not_json());
    return;
  }
  webkit_script_message_reply_return_value(road.reply, value);
  g_object_unref(value);
}

// Runs in the page: only a page of our own origin takes the answer (the
// location's parts cannot be stood in for by a page's scripts).
const std::string& hand_over_body() {
  static const std::string body = fmt::format(
      "if (location.protocol !== \"{}:\" || location.host !== \"{}\") return false;"
      " window.__KORV_TAKE__(name, kind, text); return true;",
      SCHEME, ORIGIN.substr(SCHEME.size() + 3));
  return body;
}

void ReplySlot::hand_over(Answer answer) {
  struct Handing {
    std::shared_ptr<ReplySlot> slot;
    std::string name;
  };
  auto* handing = new Handing{shared_from_this(), new_ipc_key()};
  auto* text = new std::string(std::move(answer.text));
  // The text moves into the argument as it is: it is UTF-8 without NUL.
  GVariant* value = g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(handing->name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "kind", g_variant_new_string(std::string(1, answer.kind).c_str()));
  g_variant_builder_add(&arguments, "{sv}", "text", value);
  const auto& body = hand_over_body();
  webkit_web_view_call_async_javascript_function(
      window->view, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&arguments), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Handing> handing(static_cast<Handing*>(data));
        JSCValue* taken = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        const bool ok = taken && jsc_value_is_boolean(taken) && jsc_value_to_boolean(taken);
        if (taken) g_object_unref(taken);
        auto& slot = *handing->slot;
        if (ok) respond(slot.road.request, 200, 'h', handing->name);
        else reject(slot.road, fmt::format("Command {} could not hand its answer to the page", slot.command));
      },
      handing);
}

Application::Application() : Application(built_in_config()) {}

Application::Application(AppConfig config) : impl_(std::make_shared<Impl>(this, std::move(config))) {}

Application::~Application() {
  // The process ends without the exit road: the table is cleared all the same.
  if (!impl_->resources_cleared) impl_->clear_resources();
  impl_->state = Impl::State::Exited;
  impl_->window_handler = nullptr;
  impl_->page_load_handlers.clear();
  impl_->run_handler = nullptr;
  impl_->destroy_windows();
  for (auto id : impl_->signal_sources) g_source_remove(id);
}

void Application::on_invoke(std::function<bool(IpcCall&&)> handler) { impl_->invoke_handler = std::move(handler); }
void Application::on_window_event(std::function<void(Window&, WindowEvent)> handler) {
  impl_->window_handler = std::move(handler);
}
void Application::on_setup(std::function<Status(Application&)> setup) { impl_->setup = std::move(setup); }
void Application::on_page_load(std::function<void(Window&)> handler) {
  impl_->page_load_handlers.push_back(std::move(handler));
}

Status Application::start(std::function<void(Application&, const RunEvent&)> on_run_event) {
  if (impl_->state != Impl::State::Idle) return fail("the application has already started");
  impl_->run_handler = std::move(on_run_event);
  auto started = impl_->start();
  if (!started) {
    impl_->state = Impl::State::Exited;
    impl_->destroy_windows();
    impl_->clear_resources();
  }
  return started;
}

int Application::run(std::function<void(Application&, const RunEvent&)> on_run_event) {
  if (impl_->state == Impl::State::Idle) {
    if (auto started = start(std::move(on_run_event)); !started) {
      std::fprintf(stderr, "error while running the application: %s\n", started.error().c_str());
      return 1;
    }
  }
  impl_->watch_signals();
  while (impl_->state != Impl::State::Exited) g_main_context_iteration(nullptr, TRUE);
  return impl_->exit_code;
}

std::optional<int> Application::pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()),
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  while (impl_->state != Impl::State::Exited && !(done && done()) && !timed_out &&
         std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  if (impl_->state == Impl::State::Exited) return impl_->exit_code;
  return std::nullopt;
}

void Application::emit(std::string_view event, std::string payload_json) { impl_->emit(event, std::move(payload_json)); }
void Application::emit_tracked(std::string_view event, std::string payload_json, std::function<void()> delivered) {
  impl_->emit(event, std::move(payload_json), std::move(delivered));
}

std::optional<std::filesystem::path> Application::resource_dir() const {
  std::lock_guard lock(impl_->resource_dir_mutex);
  return impl_->found_resource_dir;
}

void Application::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(impl_->resource_dir_mutex);
  impl_->found_resource_dir = std::move(dir);
}

Window* Application::window(std::string_view label) {
  auto* w = impl_->find(label);
  return w && w->alive ? w : nullptr;
}

std::shared_ptr<ChildWebview> Application::child_webview(std::string_view label) { return impl_->children->find(label); }

void Application::exit(int code) { impl_->request_exit(code, false); }
void Application::restart() { impl_->request_exit(0, true); }

ResourceId Application::add_resource(std::shared_ptr<void> resource) { return impl_->resources.add(std::move(resource)); }

ResourceId Application::add_resource(std::function<void()> on_drop) {
  struct Dropper {
    explicit Dropper(std::function<void()> f) : fn(std::move(f)) {}
    Dropper(const Dropper&) = delete;
    ~Dropper() {
      if (fn) fn();
    }
    std::function<void()> fn;
  };
  return add_resource(std::static_pointer_cast<void>(std::make_shared<Dropper>(std::move(on_drop))));
}

bool Application::close_resource(ResourceId id) { return impl_->resources.close(id); }

Status Application::set_icon(std::string_view label, std::span<const std::uint8_t> image) {
  auto* w = impl_->find(label);
  if (!w || !w->alive) return fail("window {} not found", label);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, image.data(), image.size(), &error);
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (!written || !closed) {
    std::string text = error ? error->message : "unknown image format";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return fail("cannot decode the window icon: {}", text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return fail("cannot decode the window icon: no image");
  }
  gtk_window_set_icon(GTK_WINDOW(w->widget), pixbuf);
  g_object_unref(loader);
  return {};
}

Status Application::focus(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w || !w->alive) return fail("window {} not found", label);
  gtk_window_present(GTK_WINDOW(w->widget));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}

bool Application::loaded(std::string_view label) const {
  auto* w = impl_->find(label);
  return w && w->alive && w->loaded;
}

void Application::evaluate(std::string_view label, std::string body, std::function<void(Result<std::string>)> done) {
  std::weak_ptr<Impl> weak = impl_;
  on_gtk_thread([weak, label = std::string(label), body = std::move(body), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->evaluate(self->find(label), body, std::move(done));
  });
}

}  // namespace korv::webview
