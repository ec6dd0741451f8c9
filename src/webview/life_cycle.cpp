// One road out, whatever asked for it (exit, restart, the last window, a
// signal): the calls already accepted finished (exit_drain.cpp), the exit request, the windows closed, the exit event, the resource
// table cleared, then the process ends with the exit code (under run()), the
// loop stops (under pump()) or the process is replaced. Nothing starts before
// the display, the start-up hooks and window "main" exist.
#include <glib-unix.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "webview/application_impl.hpp"
#include "webview/gtk_thread.hpp"
#include "webview/restart.hpp"

namespace korv::webview {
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

Status Application::Impl::start() {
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

void Application::Impl::request_exit(int code, bool restart) {
  exit_asked = true;
  std::weak_ptr<Impl> weak = weak_from_this();
  later_on_gtk_thread([weak, code, restart] {
    if (auto self = weak.lock()) self->finish(code, restart);
  });
}

// The road out: exit requested, windows closed, the exit event, the
// resource table cleared; then the process ends (under run()), the loop
// stops (under pump()) or the process restarts.
void Application::Impl::finish(std::optional<int> code, bool restart) {
  if (state != State::Running) return;
  if (!drain_accepted_calls()) {
    // Asked for from inside the drain's own loop: taken once it ends.
    if (!finish_after_drain) finish_after_drain.emplace(code, restart);
    return;
  }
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
  // The road may have been taken inside a loop nested in run()'s, such as
  // the modal error box of GTK's own file chooser (gtk_dialog_run): that loop
  // would never return once the windows are gone, so the process ends here,
  // whatever loop is running. Command bodies may still be running on the
  // pool and refer to the application, so nothing is torn down under them.
  if (ends_process) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
}

void Application::Impl::watch_signals() {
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
  impl_->ends_process = true;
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

void Application::exit(int code) { impl_->request_exit(code, false); }
void Application::restart() { impl_->request_exit(0, true); }

}  // namespace korv::webview
