#pragma once
// The business screen's questions about a saved connection, and ending it on
// this computer: the connection file stays, a marker beside it makes every
// later load refuse it, and the device's secrets leave the secret store.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

// {"status": "disconnected" | "not-configured"} or the connection's state.
Result<OrderedJson> pilot_status(std::string business_id);
// The binding document of the saved connection, or null.
Result<OrderedJson> pilot_binding(std::string business_id);
// {businessId, workspaceId, disconnected: true}.
Result<OrderedJson> pilot_disconnect(std::string business_id, std::string expected_binding);

}  // namespace korv::workspace_pilot
