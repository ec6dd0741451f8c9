#pragma once
// Accepting an invitation to a shared workspace as a new local business.
//
// Resumable: a progress file ("import-<workspace>-<account>.pending.json")
// and secret-store entries keyed by workspace and account make a repeated
// import continue with the same device id, session token and business
// marker, so a retry neither enrols a second device nor creates a second
// business. A previous saved connection to the same workspace is reported,
// refused or reused.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

// {businessId, state}. With an access token the invitation must be a signed
// customer invitation; without one it must be a plain one.
Result<OrderedJson> import_host(Json invitation, std::string device_name, std::string local_name,
                                std::optional<std::string> access_token, bool recover_owner);

}  // namespace korv::workspace_pilot
