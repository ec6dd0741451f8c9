#include "startup/browser_arguments.hpp"

#include <cstdlib>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "crash/crash_hook.hpp"

namespace korv::startup {

namespace {
constexpr const char* VARIABLE = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
}

std::string extended_browser_arguments(std::optional<std::string_view> current) {
  std::string value(current.value_or(""));
  if (value.find(DISABLE_VIDEO_DECODE) != std::string::npos) return value;
  if (utf8::is_blank(value)) return std::string(DISABLE_VIDEO_DECODE);
  return value + " " + std::string(DISABLE_VIDEO_DECODE);
}

void extend_browser_arguments() {
  std::optional<std::string_view> current;
  if (const char* v = std::getenv(VARIABLE); v && utf8::is_valid_utf8(v)) current = v;
  std::string next = extended_browser_arguments(current);
  if (::setenv(VARIABLE, next.c_str(), 1) != 0)
    crash::fatal(fmt::format("failed to set {}: {}", VARIABLE, std::strerror(errno)));
}

}  // namespace korv::startup
