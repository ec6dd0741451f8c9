#pragma once
// Connecting an existing local business to a host another computer runs,
// with a plain invitation. Built to be retried: the session token and a
// pending-join file are saved before the enrolment, and a later attempt first
// asks the host whether that token is already enrolled.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

// The new connection's status document.
Result<OrderedJson> join_host(std::string business_id, Json invitation, std::string device_name);

}  // namespace korv::workspace_pilot
