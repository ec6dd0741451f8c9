#pragma once
// The application's own version, as its package information gives it.
#include <string_view>

namespace korv {
inline constexpr std::string_view APP_VERSION = "0.5.3";
}  // namespace korv
