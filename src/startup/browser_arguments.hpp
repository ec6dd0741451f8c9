#pragma once
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS gains "--disable-accelerated-video-decode"
// for the whole process; child processes inherit the changed value.
#include <optional>
#include <string>
#include <string_view>

namespace korv::startup {

inline constexpr std::string_view DISABLE_VIDEO_DECODE = "--disable-accelerated-video-decode";

// The new value for the current one (nullopt: unset or not UTF-8).
std::string extended_browser_arguments(std::optional<std::string_view> current);

// Reads, extends and sets the variable; a failure to set it is fatal.
void extend_browser_arguments();

}  // namespace korv::startup
