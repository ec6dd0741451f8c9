// Events reach every loaded page in the order they were emitted, batched per
// main-loop turn, with at most one batch in flight; an evaluation in a page
// runs after every event emitted before it.
#include <cstdio>

#include "webview/application_impl.hpp"
#include "webview/engine_context.hpp"
#include "webview/gtk_thread.hpp"

namespace korv::webview {

void Application::Impl::emit(std::string_view event, std::string payload, std::function<void()> delivered) {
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
void Application::Impl::deliver_events() {
  if (deliveries_in_flight > 0) return;  // the completion comes back here
  send_pending_events();
}

void Application::Impl::send_pending_events() {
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
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value) {
              EngineContext::shared().saw(value);
              g_object_unref(value);
            }
            delivery->receipts.reset();
            auto self = delivery->app.lock();
            if (!self) return;
            if (--self->deliveries_in_flight == 0) self->deliver_events();
          },
          new Delivery{weak_from_this(), receipts});
    }
}

void Application::Impl::evaluate(WebviewWindow* w, const std::string& body,
                                 std::function<void(Result<std::string>)> done) {
  struct Evaluation {
    std::function<void(Result<std::string>)> done;
  };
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
        EngineContext::shared().saw(value);
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        e->done(std::move(out));
      },
      e);
}

void Application::emit(std::string_view event, std::string payload_json) { impl_->emit(event, std::move(payload_json)); }
void Application::emit_tracked(std::string_view event, std::string payload_json, std::function<void()> delivered) {
  impl_->emit(event, std::move(payload_json), std::move(delivered));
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
