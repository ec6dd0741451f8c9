#pragma once
#include <string_view>

namespace korv::webview {

// The frontend is served from korv://localhost/ (index.html at the root).
inline constexpr std::string_view SCHEME = "korv";
inline constexpr std::string_view ORIGIN = "korv://localhost";

}  // namespace korv::webview
