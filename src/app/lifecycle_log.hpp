#pragma once
// The life-cycle log: logs/app-lifecycle.jsonl in the data folder, one compact
// JSON object per line ({"details","event","pid","ts"}). Best effort: never
// fails and reports nothing.
#include <chrono>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace korv::app {

void append_app_lifecycle_event(std::string_view event, Json details);

// Local time in RFC 3339 with the fewest fraction digits (0, 3, 6 or 9) that
// show it exactly and a numeric offset ("+00:00", never "Z").
std::string rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace korv::app
