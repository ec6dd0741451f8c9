#pragma once
// A caller's text used as a name that reaches a library or the system as a C
// string (a secret-store entry is found by such attributes): a NUL byte would
// cut it short, and the call would act on another, real entry ("acme", a NUL
// and "-test" is "acme"). Such a name names nothing: commands refuse it before
// they touch anything.
#include <string_view>

#include "core/caller_path.hpp"
#include "core/result.hpp"

namespace korv::names {

// Success, or "Invalid {what}: it holds a NUL byte".
inline Status check_no_nul(std::string_view what, std::string_view text) {
  if (paths::usable(text)) return {};
  return fail("Invalid {}: it holds a NUL byte", what);
}

}  // namespace korv::names
