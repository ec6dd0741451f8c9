#pragma once
// Renewing the owner's own customer invitation: the host issues a challenge,
// the Team account proves itself for it through the authority, and the host
// answers with a new invitation for the same server and binding. The record
// in `entry_prefix` + "-owner-recovery" makes it resumable; once a renewed
// invitation is recorded every later call returns it again.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

Result<Json> recover_customer_owner_invitation(const Json& invitation, const std::string& device_id,
                                               const std::string& entry_prefix, const std::string& access_token);

}  // namespace korv::workspace_pilot
