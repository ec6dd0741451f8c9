#pragma once
// Webviews placed inside a window's GtkOverlay, above its own view, showing
// outside pages. Each has an ephemeral web context of its own (the
// application's scheme is not registered there) and a user content manager
// with no script and no message handler, so its pages can reach nothing of
// the application; the application's events never go to it. Its navigations
// stay on http and https (plus documents made of the page's own content:
// about:blank, about:srcdoc, data:, blob:), it never opens a window, and it
// never downloads.
#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/child_webview.hpp"

namespace korv::webview {

class GtkChildWebview;

// The child webviews of one application. add() on the GTK thread; find()
// from any thread.
class ChildWebviews : public std::enable_shared_from_this<ChildWebviews> {
 public:
  // Places the overlay's children at their bounds (once per overlay).
  static void manage_overlay(GtkOverlay* overlay);

  // Creates the webview, hidden, in `overlay` and starts loading options.url.
  // The caller has checked that no other webview has the label.
  std::shared_ptr<ChildWebview> add(GtkOverlay* overlay, ChildWebviewOptions options);
  std::shared_ptr<ChildWebview> find(std::string_view label) const;

 private:
  friend class GtkChildWebview;
  void remove(const GtkChildWebview* view);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<GtkChildWebview>> views_;
};

}  // namespace korv::webview
