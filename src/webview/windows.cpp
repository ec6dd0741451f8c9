// Windows stay with the application until it goes, so a Window& handed to a
// command stays valid after the window closed; only our own scheme's pages
// get the IPC script and its handler; the last window closing without an
// exit request ends the application with 0.
#include <algorithm>
#include <cstdio>

#include "webview/application_impl.hpp"
#include "webview/downloads.hpp"
#include "webview/gtk_thread.hpp"
#include "webview/ipc_script.hpp"
#include "webview/private_folders.hpp"
#include "webview/scheme.hpp"

namespace korv::webview {

WebviewWindow* Application::Impl::find(std::string_view label) const {
  std::lock_guard lock(windows_mutex);
  for (auto& w : windows)
    if (w->label() == label) return w.get();
  return nullptr;
}

// One web context for the process (the scheme can be registered once):
// the first application decides where page data lives.
WebKitWebContext* Application::Impl::web_context() {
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
    // A frame of our page (the policy admits loopback frames) would
    // otherwise save into the download folder.
    refuse_downloads(ctx);
    return ctx;
  }();
  return context;
}

Result<WebviewWindow*> Application::Impl::create_window(const WindowConfig& wc) {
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

void Application::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WebviewWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The page that would fetch the kept answers, and read the turns of its
    // POSTs, is gone; the next page id is the new page's.
    w->kept_answers.clear();
    w->post_turns.clear();
    w->order.load_committed();
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  w->loaded = true;
  for (auto& handler : w->owner->page_load_handlers) handler(*w);
}

gboolean Application::Impl::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                      gpointer) {
  std::fprintf(stderr, "[webview] the web process ended (%s); reloading\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_reload(view);
  return FALSE;
}

gboolean Application::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebviewWindow*>(data);
  auto* self = w->owner;
  // Closing window "main" ends the program: what it accepted is finished
  // while the window is still there, before the close request stops the
  // children those calls may need.
  if (self->state == State::Running && w->label() == self->config.main_window.label) self->drain_accepted_calls();
  if (self->state == State::Running && self->window_handler) self->window_handler(*w, WindowEvent::CloseRequested);
  return FALSE;  // the close goes on
}

void Application::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WebviewWindow*>(data);
  auto* self = w->owner;
  w->alive = false;
  w->loaded = false;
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

void Application::Impl::destroy_windows() {
  std::vector<GtkWidget*> widgets;
  {
    std::lock_guard lock(windows_mutex);
    for (auto& w : windows)
      if (w->alive && w->widget) widgets.push_back(w->widget);
  }
  for (auto* widget : widgets) gtk_widget_destroy(widget);
}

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

Window* Application::window(std::string_view label) {
  auto* w = impl_->find(label);
  return w && w->alive ? w : nullptr;
}

std::shared_ptr<ChildWebview> Application::child_webview(std::string_view label) { return impl_->children->find(label); }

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
  // GDK's X11 backend leaves out an icon past its size limit (a 512 by 512
  // one reaches no window manager): the window gets the image at the usual
  // sizes up to 256, smallest first; a smaller image ends the list at its own.
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int longest = std::max(width, height);
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const int edge = std::min(size, longest);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, std::max(1, width * edge / longest),
                                                std::max(1, height * edge / longest), GDK_INTERP_HYPER);
    if (scaled) icons = g_list_append(icons, scaled);
    if (size >= longest) break;
  }
  gtk_window_set_icon_list(GTK_WINDOW(w->widget), icons);
  g_list_free_full(icons, g_object_unref);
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

}  // namespace korv::webview
