#pragma once
// Customer invitations and the proof a customer host gives of its identity.
// All three checks are pure: they change no file and no secret.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

// A well-formed customer invitation: exactly its eleven members, version 2,
// kind "customer-account", authority "korv-team", binding, code and id.
Status customer_invitation(const Json& invitation);

// Has the host behind `subject` (an invitation, or a saved binding with the
// connection's endpoint and workspace id set into it) prove, for a fresh
// nonce, that it holds the key of `serverFingerprint` and serves that binding.
Status customer_host_proof(const Json& subject);
// The checks of the host's proof reply against the subject, nonce and origin.
Status verify_customer_host_proof(const Json& subject, std::string_view nonce, std::string_view origin,
                                  const Json& reply);

// The capabilities of a customer host must match the invitation and the
// verified customer account of `identity`.
Status customer_capabilities(const Json& capabilities, const Json& invitation, const Json& identity);

// The plain-path refusal of customer invitations.
bool is_customer_shaped(const Json& invitation);

// Whether two values carry the same customer binding (the five members).
bool customer_binding_matches(const Json& a, const Json& b);

// The text without Unicode white space at either end (valid UTF-8 text).
std::string_view trim_unicode(std::string_view text);

// A member of an object, null when missing (or when the value is no object).
const Json& member(const Json& value, std::string_view key);
// 64 lower-case hexadecimal digits.
bool lower_hex64(const Json& value);
// An integer JSON number (not a floating-point one) equal to `n`.
bool is_integer(const Json& value, long long n);

}  // namespace korv::workspace_pilot
