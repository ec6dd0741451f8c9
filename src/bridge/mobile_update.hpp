#pragma once
// Publishing an over-the-air update of the companion mobile app: Expo's eas
// tool run through npx in the app's project folder, for the "preview" branch.
// A developer's command; it blocks for as long as the tool runs.
//
//   auto r = bridge::publish_mobile_update("  Fix login ");   // {"ok": true, "output": "..."}
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::bridge {

// The project folder, a fixed name (below the working folder here).
inline constexpr const char* kMobileProjectFolder = "C:\\KorvMobile";

// {"ok": <the tool succeeded>, "output": <its standard output then its
// standard error, trimmed>}. A failed tool run is an answer, not an error;
// the errors are a missing project folder and a tool that cannot start.
Result<Json> publish_mobile_update(const std::string& message);

}  // namespace korv::bridge
