// The road out finishes the calls it accepted before anything closes: the
// calls already queued run to their answers while the loop keeps turning (a
// quick body queued for the window's thread needs it), and so do those the
// page had sent by then whose POST is still on its way, bounded by
// EXIT_DRAIN_BOUND. A body still running then is left as a kill would leave
// it, nothing still waiting starts any more, and the line on standard error
// names what was left unanswered.
#include <chrono>
#include <cstdio>

#include "core/dialogs.hpp"
#include "webview/application_impl.hpp"
#include "webview/gtk_thread.hpp"

namespace korv::webview {

bool Application::Impl::drain_accepted_calls() {
  if (drain != Drain::NotYet) return drain == Drain::Done;
  drain = Drain::Running;
  // A dialog waits on the user, who is leaving: it ends as a cancel.
  dialogs::cancel_open();
  {
    std::lock_guard lock(windows_mutex);
    for (auto& w : windows) w->order.begin_quit();
  }
  if (exit_drain.begin) exit_drain.begin();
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
  while (!settled() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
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
