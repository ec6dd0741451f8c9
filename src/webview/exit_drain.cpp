// The road out finishes the calls it accepted before anything closes: the
// calls already queued run to their answers while the loop keeps turning (a
// quick body queued for the window's thread needs it), and so do those the
// page had sent by then whose POST is still on its way, bounded by
// EXIT_DRAIN_BOUND. A call the page made just before the quit may not have
// reached us by either road: each page is asked how many calls it made, and
// the road out waits for every one of them (call_order.hpp); a page that
// gives no answer within PAGE_ANSWER_BOUND (a script that holds its thread)
// counts for what has come by then. A body still running at the bound is
// left as a kill would leave it, nothing still waiting starts any more, and
// the line on standard error names what was left unanswered.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/dialogs.hpp"
#include "webview/application_impl.hpp"
#include "webview/gtk_thread.hpp"
#include "webview/ipc_message.hpp"

namespace korv::webview {
namespace {

constexpr std::chrono::seconds PAGE_ANSWER_BOUND{5};
constexpr std::string_view SENT_QUESTION = "window.__KORV_SENT__ ? window.__KORV_SENT__() : ''";

// "PAGE.COUNT" as the page's script answers it.
std::optional<std::pair<std::string, std::uint64_t>> read_sent(std::string_view text) {
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  std::uint64_t count = 0;
  const auto digits = text.substr(dot + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{std::string(text.substr(0, dot)), count};
}

}  // namespace

// Each page's answer reaches its window's order; a window that has no page
// of ours loaded counts for what came.
void Application::Impl::ask_pages_what_they_sent() {
  struct Asked {
    std::weak_ptr<Impl> app;
    WebviewWindow* window;  // kept until the application goes
  };
  std::lock_guard lock(windows_mutex);
  for (auto& w : windows) {
    w->order.begin_quit();
    // A page still loading may have called already; a page of another
    // origin has no calls of ours to count.
    const char* uri = w->alive ? webkit_web_view_get_uri(w->view) : nullptr;
    if (!uri || !ipc_origin_allowed(uri)) continue;
    w->order.ask_page();
    webkit_web_view_evaluate_javascript(
        w->view, SENT_QUESTION.data(), static_cast<gssize>(SENT_QUESTION.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          std::optional<std::pair<std::string, std::uint64_t>> sent;
          if (value && jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            sent = read_sent(text ? text : "");
            g_free(text);
          }
          if (value) g_object_unref(value);
          if (!asked->app.lock()) return;
          if (sent) asked->window->order.page_sent(sent->first, sent->second);
          else asked->window->order.page_unanswered();
        },
        new Asked{weak_from_this(), w.get()});
  }
}

bool Application::Impl::drain_accepted_calls() {
  if (drain != Drain::NotYet) return drain == Drain::Done;
  drain = Drain::Running;
  // A dialog waits on the user, who is leaving: it ends as a cancel.
  dialogs::cancel_open();
  ask_pages_what_they_sent();
  std::vector<WebviewWindow*> all;
  {
    std::lock_guard lock(windows_mutex);
    for (auto& w : windows) all.push_back(w.get());
  }
  // What waits for room for its answer was sent before the quit: it runs
  // now (outside the lock: a call's body may look a window up).
  for (auto* w : all) w->answer_room.open();
  if (exit_drain.begin) exit_drain.begin();
  const auto asked_at = std::chrono::steady_clock::now();
  bool answers_awaited = true;
  const auto sent_calls_awaited = [this] {
    std::lock_guard lock(windows_mutex);
    for (auto& w : windows)
      if (w->alive && w->order.awaits_sent_calls()) return true;
    return false;
  };
  const auto settled = [&] { return !sent_calls_awaited() && (!exit_drain.settled || exit_drain.settled()); };
  const auto deadline = std::chrono::steady_clock::now() + exit_drain_bound;
  // The answers wake the loop as they come; the tick wakes it for the bound.
  const guint tick = g_timeout_add(25, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    if (answers_awaited && std::chrono::steady_clock::now() - asked_at >= PAGE_ANSWER_BOUND) {
      answers_awaited = false;
      std::lock_guard lock(windows_mutex);
      for (auto& w : windows) w->order.page_unanswered();
    }
  }
  g_source_remove(tick);
  if (!settled()) {
    // What is named never starts from here on, so the line stays true.
    std::string names;
    if (exit_drain.abandon)
      for (const auto& name : exit_drain.abandon()) names += (names.empty() ? "" : ", ") + name;
    if (sent_calls_awaited()) names += std::string(names.empty() ? "" : ", ") + "a call whose data the page was still sending";
    // (The last of them may have answered since the wait's last look.)
    if (!names.empty())
      std::fprintf(stderr, "[webview] quitting after %lld s with calls still unanswered: %s\n",
                   static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(exit_drain_bound).count()),
                   names.c_str());
  }
  drain = Drain::Done;
  if (auto pending = std::exchange(finish_after_drain, std::nullopt)) {
    std::weak_ptr<Impl> weak = weak_from_this();
    later_on_gtk_thread([weak, pending = *pending] {
      if (auto self = weak.lock()) self->finish(pending.first, pending.second);
    });
  }
  return true;
}

}  // namespace korv::webview
