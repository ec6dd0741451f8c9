#pragma once
// The local checks of a Team sign-in access token: form and claims only. The
// signature is not checked here; the hosted sign-in service's answer is the
// proof of ownership.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv::credentials {

struct AccessTokenClaims {
  std::string sub;       // 36 hexadecimal digits and hyphens
  std::uint64_t exp = 0;  // Unix seconds
};

// The claims of a well-formed token; any fault is the Team account denial.
// Expiry against the clock is the caller's check.
Result<AccessTokenClaims> read_access_token_claims(std::string_view token);

}  // namespace korv::credentials
