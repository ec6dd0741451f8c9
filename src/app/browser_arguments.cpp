#include "app/browser_arguments.hpp"

#include <cstdlib>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/crash_hook.hpp"
#include "app/utf8_text.hpp"

namespace korv::app {

namespace {
constexpr const char* VARIABLE = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
}

std::string extended_browser_arguments(std::optional<std::string_view> current) {
  std::string value(current.value_or(""));
  if (value.find(DISABLE_VIDEO_DECODE) != std::string::npos) return value;
  if (is_blank(value)) return std::string(DISABLE_VIDEO_DECODE);
  return value + " " + std::string(DISABLE_VIDEO_DECODE);
}

void extend_browser_arguments() {
  std::optional<std::string_view> current;
  if (const char* v = std::getenv(VARIABLE); v && is_valid_utf8(v)) current = v;
  std::string next = extended_browser_arguments(current);
  if (::setenv(VARIABLE, next.c_str(), 1) != 0)
    fatal(fmt::format("failed to set {}: {}", VARIABLE, std::strerror(errno)));
}

}  // namespace korv::app
