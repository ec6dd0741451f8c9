#pragma once
// Publishing an over-the-air update of the companion mobile app: Expo's eas
// tool run through npx in the app's project folder "C:\KorvMobile", a
// Windows drive's folder. On Linux that place is absent (never a name below
// the working folder), so the command answers that the folder is missing.
//
//   auto r = bridge::publish_mobile_update("Fix login");   // "KorvMobile directory not found at C:\KorvMobile"
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::bridge {

// The project folder, a fixed Windows name.
inline constexpr const char* kMobileProjectFolder = "C:\\KorvMobile";

// Always the missing folder's error here.
Result<Json> publish_mobile_update(const std::string& message);

}  // namespace korv::bridge
