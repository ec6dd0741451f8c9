#include "webview/child_webviews.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "webview/downloads.hpp"
#include "webview/gtk_thread.hpp"

namespace korv::webview {
namespace {

constexpr char kPaneKey[] = "korv-child-webview";

// Whole logical pixels, kept where GTK can allocate them.
int to_pixels(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(std::round(v), -1e6, 1e6));
}

std::string_view scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view{} : uri.substr(0, colon);
}

// http and https, and documents made only of what the page already has
// (frames need about:blank and about:srcdoc). Never file:, the application's
// scheme or a scheme handed to another program.
bool navigation_allowed(std::string_view uri) {
  const auto scheme = scheme_of(uri);
  if (scheme == "http" || scheme == "https" || scheme == "data" || scheme == "blob") return true;
  return uri == "about:blank" || uri == "about:srcdoc";
}

}  // namespace

class GtkChildWebview final : public ChildWebview, public std::enable_shared_from_this<GtkChildWebview> {
 public:
  GtkChildWebview(std::weak_ptr<ChildWebviews> registry, ChildWebviewOptions options)
      : registry_(std::move(registry)), options_(std::move(options)), bounds_(options_.bounds) {}

  // GTK thread: the view, hidden, in the overlay.
  void create(GtkOverlay* overlay) {
    context_ = webkit_web_context_new_ephemeral();
    refuse_downloads(context_);
    content_ = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
    g_object_ref_sink(view_);
    g_object_set_data(G_OBJECT(view_), kPaneKey, this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkChildWebview::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkChildWebview::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkChildWebview::on_create), this);
    g_signal_connect(view_, "destroy", G_CALLBACK(&GtkChildWebview::on_destroy), this);
    gtk_widget_set_no_show_all(GTK_WIDGET(view_), TRUE);  // the window's show_all leaves it as it is
    gtk_overlay_add_overlay(overlay, GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, options_.url.c_str());
  }

  std::string label() const override { return options_.label; }

  Status set_position(double x, double y) override {
    return on_view([x, y](GtkChildWebview& self) {
      self.bounds_.x = x;
      self.bounds_.y = y;
      gtk_widget_queue_resize(GTK_WIDGET(self.view_));
    });
  }
  Status set_size(double width, double height) override {
    return on_view([width, height](GtkChildWebview& self) {
      self.bounds_.width = width;
      self.bounds_.height = height;
      gtk_widget_queue_resize(GTK_WIDGET(self.view_));
    });
  }
  Status navigate(const std::string& url) override {
    return on_view([url](GtkChildWebview& self) { webkit_web_view_load_uri(self.view_, url.c_str()); });
  }
  Status reload() override {
    return on_view([](GtkChildWebview& self) { webkit_web_view_reload(self.view_); });
  }
  Status evaluate_script(const std::string& script) override {
    return on_view([script](GtkChildWebview& self) {
      webkit_web_view_evaluate_javascript(self.view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  Status show() override {
    return on_view([](GtkChildWebview& self) { gtk_widget_show(GTK_WIDGET(self.view_)); });
  }
  Status hide() override {
    return on_view([](GtkChildWebview& self) { gtk_widget_hide(GTK_WIDGET(self.view_)); });
  }
  Status close() override {
    // The page's process ends first, so no script of it runs on (its going
    // out of sight would fire handlers that start loads in a session that is
    // going away). The destroy handler takes the view out of the registry.
    return on_view([](GtkChildWebview& self) {
      webkit_web_view_terminate_web_process(self.view_);
      gtk_widget_destroy(GTK_WIDGET(self.view_));
    });
  }

  // GTK thread.
  GdkRectangle rectangle() const {
    return {to_pixels(bounds_.x), to_pixels(bounds_.y), std::max(1, to_pixels(bounds_.width)),
            std::max(1, to_pixels(bounds_.height))};
  }

 private:
  Status on_view(std::function<void(GtkChildWebview&)> fn) {
    return call_on_gtk_thread<void>([self = shared_from_this(), fn = std::move(fn)]() -> Status {
      if (!self->view_) return fail("webview {} is closed", self->options_.label);
      fn(*self);
      return {};
    });
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkChildWebview*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !self->options_.on_page_loaded) return;
    const char* uri = webkit_web_view_get_uri(view);
    self->options_.on_page_loaded(uri ? uri : "");
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (navigation_allowed(uri ? uri : "")) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
        !webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);  // no downloads
      return TRUE;
    }
    // A new-window request goes on to "create", which refuses it.
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkChildWebview*>(data);
    if (self->options_.on_new_window) {
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      self->options_.on_new_window(uri ? uri : "");
    }
    return nullptr;
  }

  // Closed, or gone with its window.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto self = static_cast<GtkChildWebview*>(data)->shared_from_this();
    g_signal_handlers_disconnect_by_data(self->view_, self.get());
    g_object_set_data(G_OBJECT(self->view_), kPaneKey, nullptr);
    // The view finishes going first; the web context and content manager go after it.
    later_on_gtk_thread([view = self->view_, content = self->content_, context = self->context_] {
      g_object_unref(view);
      g_object_unref(content);
      g_object_unref(context);
    });
    self->view_ = nullptr;
    if (auto registry = self->registry_.lock()) registry->remove(self.get());
  }

  friend class ChildWebviews;

  std::weak_ptr<ChildWebviews> registry_;
  ChildWebviewOptions options_;
  // GTK thread only:
  WebviewBounds bounds_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

void ChildWebviews::manage_overlay(GtkOverlay* overlay) {
  g_signal_connect(overlay, "get-child-position",
                   G_CALLBACK(+[](GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) -> gboolean {
                     auto* pane = static_cast<GtkChildWebview*>(g_object_get_data(G_OBJECT(widget), kPaneKey));
                     if (!pane) return FALSE;
                     *allocation = pane->rectangle();
                     return TRUE;
                   }),
                   nullptr);
}

std::shared_ptr<ChildWebview> ChildWebviews::add(GtkOverlay* overlay, ChildWebviewOptions options) {
  auto view = std::make_shared<GtkChildWebview>(weak_from_this(), std::move(options));
  {
    std::lock_guard lock(mutex_);
    views_.push_back(view);
  }
  view->create(overlay);
  return view;
}

std::shared_ptr<ChildWebview> ChildWebviews::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& v : views_)
    if (v->options_.label == label) return v;
  return nullptr;
}

void ChildWebviews::remove(const GtkChildWebview* view) {
  std::lock_guard lock(mutex_);
  std::erase_if(views_, [view](const auto& v) { return v.get() == view; });
}

}  // namespace korv::webview
