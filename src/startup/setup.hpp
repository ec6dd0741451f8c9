#pragma once
// The setup callback: runs once when the event loop is ready and window
// "main" exists.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "startup/startup_hooks.hpp"

namespace korv::startup {

// What setup needs of the application beyond AppHandle.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual AppHandle& handle() = 0;
  // Kept in the resource table until the table is cleared.
  virtual void add_resource(std::shared_ptr<void> resource) = 0;
  virtual Status set_icon(std::string_view window, std::span<const std::uint8_t> png) = 0;
  virtual Status focus(std::string_view window) = 0;
};

// The name of the thread that waits out the bridge's delay, then starts it.
inline constexpr char kBridgeStartThread[] = "bridge-start";

// In order: the exit clean-up resource, "app-setup-complete", RESOURCE_DIR,
// the icon and focus of "main", then the local workers the runtime mode
// allows (or the refusal line on standard error). Fails only when the icon
// cannot be set.
Status run_setup(SetupHost& host, const startup_hooks::Hooks& hooks,
                 std::chrono::milliseconds bridge_delay = std::chrono::milliseconds(1500));

}  // namespace korv::startup
