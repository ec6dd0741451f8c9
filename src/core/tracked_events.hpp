#pragma once
// Events whose producer learns when they have reached the page, so that it
// can hold back while its events wait (flow control).
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_handle.hpp"

namespace korv {

// Implemented beside AppHandle by an application that shows pages.
class TrackedEvents {
 public:
  virtual ~TrackedEvents() = default;
  // Like AppHandle::emit; `delivered` runs once, on any thread, when the
  // event has reached every page that listens, or was dropped.
  virtual void emit_tracked(std::string_view event, std::string payload_json, std::function<void()> delivered) = 0;
};

// Through the application's TrackedEvents when it has them; otherwise (no
// page to wait for) emitted, and `delivered` runs at once.
inline void emit_tracked(AppHandle& app, std::string_view event, std::string payload_json,
                         std::function<void()> delivered) {
  if (auto* tracked = dynamic_cast<TrackedEvents*>(&app)) {
    tracked->emit_tracked(event, std::move(payload_json), std::move(delivered));
    return;
  }
  app.emit(event, std::move(payload_json));
  if (delivered) delivered();
}

}  // namespace korv
