#pragma once
// The customer authority's statement that names the Team account, the
// invitation, the device and the customer binding: fetched with the account's
// access token through a resumable attempt kept in the secret store, and
// checked before it is presented to the customer host.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

// The authority's HTTPS origin: KORV_CUSTOMER_AUTHORITY_ORIGIN, else the
// installation's setting ("customer-authority.json" in the resource folder,
// {"origin": ...}), else the vendor's own authority.
Result<std::string> customer_authority_origin();

// {accountId, expiresAt, identityProof} for this invitation and device. The
// attempt lives in the entry `entry_prefix` + "-customer-identity".
Result<OrderedJson> customer_identity_for_challenge(const Json& invitation, const std::string& device_id,
                                                    const std::string& entry_prefix, const std::string& access_token,
                                                    const std::optional<std::string>& invitation_id_override);

// Checks the authority's reply against the expected invitation and nonce.
Result<OrderedJson> validate_customer_identity(const Json& expected, const std::string& nonce, const Json& reply);

}  // namespace korv::workspace_pilot
