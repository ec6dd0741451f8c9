#include "webview/engine_context.hpp"

#include <utility>

namespace korv::webview {

EngineContext& EngineContext::shared() {
  // Never destroyed: the context is not let go after WebKit's own teardown.
  static auto* one = new EngineContext;
  return *one;
}

JSCContext* EngineContext::known() {
  if (context_ && std::chrono::steady_clock::now() - last_use_ >= TRUSTED) {
    // The engine may have let it go: ours was its last reference then, and
    // its engine ends here, with nothing of it in use.
    g_object_unref(context_);
    context_ = nullptr;
  }
  return context_;
}

void EngineContext::learn(JSCContext* context) {
  if (context != context_) {
    g_object_ref(context);
    if (context_) g_object_unref(context_);
    context_ = context;
  }
  last_use_ = std::chrono::steady_clock::now();
}

void EngineContext::saw(JSCValue* value) {
  learn(jsc_value_get_context(value));
  if (!waiting_.empty()) run_waiting(context_);
}

void EngineContext::run_waiting(JSCContext* context) {
  auto waiting = std::exchange(waiting_, {});
  for (auto& build : waiting) {
    build(context);
    if (context) last_use_ = std::chrono::steady_clock::now();
  }
}

void EngineContext::with_context(WebKitWebView* view, std::function<void(JSCContext*)> build) {
  // Whatever waits goes first: answers keep the order they were given in.
  if (waiting_.empty()) {
    if (JSCContext* context = known()) {
      build(context);
      last_use_ = std::chrono::steady_clock::now();
      return;
    }
  }
  waiting_.push_back(std::move(build));
  if (evaluating_) return;
  if (!view) return run_waiting(nullptr);
  // The result of an evaluation is made in the engine's context of the
  // moment it comes back; what waits is built in it in that same turn.
  evaluating_ = true;
  ++evaluations_;
  webkit_web_view_evaluate_javascript(
      view, "0", 1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        auto& self = shared();
        self.evaluating_ = false;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!value) return self.run_waiting(nullptr);
        self.saw(value);
        g_object_unref(value);
      },
      nullptr);
}

}  // namespace korv::webview
