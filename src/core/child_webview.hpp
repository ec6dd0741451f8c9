#pragma once
// A webview placed inside a window, showing outside web pages (the browser
// pane): a web context of its own with no access to the application (no
// application scheme, no IPC, no events), navigations kept on http and https,
// and no window of its own ever opened.
//
//   auto pane = main_window->add_child_webview({.label = "native-browser", .url = "https://example.com/",
//                                               .bounds = {0, 40, 800, 600}, .on_page_loaded = ...});
//   (*pane)->show();  ...  app.child_webview("native-browser")->navigate("https://example.org/");
//
// Every operation may be called from any thread and returns once the window's
// thread has carried it out; its error is the webview layer's own text.
#include <functional>
#include <string>

#include "core/result.hpp"

namespace korv {

// Logical (scale-independent) pixels inside the window.
struct WebviewBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ChildWebviewOptions {
  std::string label;
  std::string url;  // the first page
  WebviewBounds bounds;
  // On the window's thread, with the URL of the page that finished loading.
  std::function<void(const std::string& url)> on_page_loaded;
  // On the window's thread, with the URL a page asked to open in a new
  // window; the request is then refused.
  std::function<void(const std::string& url)> on_new_window;
};

class ChildWebview {
 public:
  virtual ~ChildWebview() = default;
  virtual std::string label() const = 0;
  virtual Status set_position(double x, double y) = 0;
  virtual Status set_size(double width, double height) = 0;
  virtual Status navigate(const std::string& url) = 0;
  virtual Status reload() = 0;
  // Hands the script to the page and returns without waiting for it to run.
  virtual Status evaluate_script(const std::string& script) = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  // Destroys the webview and takes it out of the registry: its label is free
  // again, and every later operation on this handle fails.
  virtual Status close() = 0;
};

}  // namespace korv
