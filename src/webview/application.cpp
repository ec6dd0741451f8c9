// The Application's own face: its configuration, the handlers it is given
// before run(), where resources are found, and the resource table. The rest
// lives by concern: windows.cpp, scheme_requests.cpp, ipc_calls.cpp and
// ipc_reply.cpp (the IPC), events.cpp, life_cycle.cpp (start, the road out,
// signals).
#include "webview/application.hpp"

#include <utility>

#include "webview/application_impl.hpp"
#include "webview/content_security_policy.hpp"
#include "webview/ipc_script.hpp"
#include "webview/resource_folder.hpp"

namespace korv::webview {

// Stores what the embedder supplies in one shared Impl, whose fields the event loop and the IPC
// code read later. Each handler setter replaces the earlier handler, except on_page_load, which
// adds to a list. Handlers are stored without a lock, so they are set on the GTK thread; only the
// resource folder is guarded by a mutex here.
AppConfig built_in_config() {
  AppConfig config;
  config.content_security_policy = content_security_policy();
  config.assets = korv_embedded_assets_table();
  return config;
}

// The folder is written without its mutex because no other thread can reach an Impl still being
// built. It stays empty when the executable's path can't be found.
Application::Impl::Impl(Application* a, AppConfig c) : app(a), config(std::move(c)), ipc_key(new_ipc_key()) {
  if (auto exe = current_executable()) found_resource_dir = find_resource_dir(*exe);
}

Application::Application() : Application(built_in_config()) {}

// Impl keeps a raw pointer back to this object, which holds because an Application can't be copied
// or moved.
Application::Application(AppConfig config) : impl_(std::make_shared<Impl>(this, std::move(config))) {}

void Application::on_invoke(std::function<bool(IpcCall&&)> handler) { impl_->invoke_handler = std::move(handler); }
std::string Application::ipc_key_for_testing() const { return impl_->ipc_key; }
void Application::answers_large(std::function<bool(std::string_view)> is_large) {
  impl_->answers_large = std::move(is_large);
}
void Application::on_window_event(std::function<void(Window&, WindowEvent)> handler) {
  impl_->window_handler = std::move(handler);
}
void Application::on_setup(std::function<Status(Application&)> setup) { impl_->setup = std::move(setup); }
void Application::on_exit_drain(ExitDrain drain) { impl_->exit_drain = std::move(drain); }
void Application::on_page_load(std::function<void(Window&)> handler) {
  impl_->page_load_handlers.push_back(std::move(handler));
}
void Application::hold_posted_calls_for_testing(std::chrono::milliseconds hold, bool fails) {
  impl_->posted_call_hold = hold;
  impl_->posted_call_fails = fails;
}
void Application::set_exit_drain_bound_for_testing(std::chrono::milliseconds bound) {
  impl_->exit_drain_bound = bound;
}
std::size_t Application::held_posted_calls_for_testing() const { return impl_->held_posts.size(); }
std::size_t Application::release_posted_calls_for_testing(bool newest_only) {
  if (newest_only) {
    if (impl_->held_posts.empty()) return 0;
    auto* newest = impl_->held_posts.back();
    // Off the list before it is taken, so no later release can take the same call twice.
    impl_->held_posts.pop_back();
    impl_->take_held(newest);
    return 1;
  }
  // The list is emptied before the walk: with three held, it is already empty when the first is
  // taken, and a call held meanwhile stays out of this walk and of the returned 3.
  auto held = std::exchange(impl_->held_posts, {});
  for (auto* h : held) impl_->take_held(h);
  return held.size();
}

std::optional<std::filesystem::path> Application::resource_dir() const {
  // The returned path is copied while the lock is held, so a concurrent set_resource_dir can't
  // change it midway.
  std::lock_guard lock(impl_->resource_dir_mutex);
  return impl_->found_resource_dir;
}

void Application::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(impl_->resource_dir_mutex);
  impl_->found_resource_dir = std::move(dir);
}

ResourceId Application::add_resource(std::shared_ptr<void> resource) { return impl_->resources.add(std::move(resource)); }

// Wraps the callback in an object whose destructor calls it, so it runs when the last reference
// goes, on whichever thread drops it. Copying is deleted because a copy's destructor would run the
// callback again.
ResourceId Application::add_resource(std::function<void()> on_drop) {
  struct Dropper {
    explicit Dropper(std::function<void()> f) : fn(std::move(f)) {}
    Dropper(const Dropper&) = delete;
    ~Dropper() {
      if (fn) fn();
    }
    std::function<void()> fn;
  };
  // The void pointer shares the original's ownership record, so ~Dropper still runs although the
  // type is erased.
  return add_resource(std::static_pointer_cast<void>(std::make_shared<Dropper>(std::move(on_drop))));
}

bool Application::close_resource(ResourceId id) { return impl_->resources.close(id); }

}  // namespace korv::webview
