#pragma once
// A caller's text as a path. The system reads every path as a C string, so a
// NUL byte inside the text would cut it short and the call would act on
// another, real item (".../keep\0/unwanted.tmp" is ".../keep"). Such a text
// names nothing: commands refuse it before they touch anything, each with its
// own text for a path that cannot be used.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace korv::paths {

// The system-style reason a command quotes where its text carries one
// ("Cannot write file: {}").
inline constexpr std::string_view kHoldsNul = "Path holds a NUL byte";

// Whether the text can name a file: it holds no NUL byte.
constexpr bool usable(std::string_view text) noexcept { return text.find('\0') == std::string_view::npos; }

// The text as a path, or kHoldsNul.
inline Result<std::filesystem::path> from_text(std::string_view text) {
  if (!usable(text)) return fail(std::string(kHoldsNul));
  return std::filesystem::path(text);
}

}  // namespace korv::paths
