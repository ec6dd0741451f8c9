// The road out finishes the calls it accepted before anything closes: the
// sync calls already queued run to their answers while the loop keeps
// turning (a quick body queued for the window's thread needs it), bounded by
// EXIT_DRAIN_BOUND. A body still running then is left as a kill would leave
// it, and the line on standard error names what was left unanswered.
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
  if (exit_drain.begin) exit_drain.begin();
  if (exit_drain.settled) {
    const auto deadline = std::chrono::steady_clock::now() + EXIT_DRAIN_BOUND;
    // The answers wake the loop as they come; the tick wakes it for the bound.
    const guint tick = g_timeout_add(25, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!exit_drain.settled() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    if (!exit_drain.settled()) {
      std::string names;
      if (exit_drain.unanswered)
        for (const auto& name : exit_drain.unanswered()) names += (names.empty() ? "" : ", ") + name;
      std::fprintf(stderr, "[webview] quitting after %lld s with calls still unanswered: %s\n",
                   static_cast<long long>(EXIT_DRAIN_BOUND.count()), names.c_str());
    }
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
