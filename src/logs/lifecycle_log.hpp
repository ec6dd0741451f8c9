#pragma once
// The life-cycle log: logs/app-lifecycle.jsonl in the data folder, one compact
// JSON object per line ({"details","event","pid","ts"}). Best effort: never
// fails and reports nothing. A line that would take the file past
// kLifecycleLogLimit first moves it to "app-lifecycle.jsonl.1", replacing the
// older one there.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace korv::logs {

inline constexpr std::uint64_t kLifecycleLogLimit = 2 << 20;

void append_app_lifecycle_event(std::string_view event, Json details);

// Local time in RFC 3339 with the fewest fraction digits (0, 3, 6 or 9) that
// show it exactly and a numeric offset ("+00:00", never "Z").
std::string rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace korv::logs
