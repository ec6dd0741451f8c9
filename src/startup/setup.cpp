#include "startup/setup.hpp"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/resource_dir.hpp"
#include "crash/crash_hook.hpp"
#include "crash/exit_cleanup.hpp"
#include "logs/lifecycle_log.hpp"
#include "startup/app_icon.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace korv::startup {
namespace {

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    crash::fatal("failed to spawn thread");
  }
}

}  // namespace

Status run_setup(SetupHost& host, const startup_hooks::Hooks& hooks, std::chrono::milliseconds bridge_delay) {
  host.add_resource(exit_cleanup::make_app_exit_cleanup());
  logs::append_app_lifecycle_event("app-setup-complete", Json::object());
  if (auto dir = host.handle().resource_dir()) resources::set_resource_dir(*dir);

  if (host.handle().window("main")) {
    if (auto icon = host.set_icon("main", built_in_icon_png()); !icon) return icon;
    (void)host.focus("main");
  }

  // Two independent readings of the runtime mode, as the status command makes.
  if (runtime_mode::allow_local_workers() && hooks.scheduler_start) hooks.scheduler_start(host.handle());

  if (runtime_mode::allow_local_workers()) {
    if (hooks.bridge_start) {
      spawn_detached([start = hooks.bridge_start, bridge_delay] {
        // Named, so that a look at the process shows a start still waiting.
        ::pthread_setname_np(::pthread_self(), kBridgeStartThread);
        std::this_thread::sleep_for(bridge_delay);
        if (auto started = start(); !started)
          std::fprintf(stderr, "[Bridge] Auto-start failed: %s\n", started.error().c_str());
      });
    }
    if (hooks.tunnel_watchdog_start) hooks.tunnel_watchdog_start();
  } else {
    std::fputs("[Runtime] Local scheduler, bridge and tunnel watchdog disabled by runtime mode\n", stderr);
  }
  return {};
}

}  // namespace korv::startup
