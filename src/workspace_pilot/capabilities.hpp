#pragma once
// What a host lets this computer do (the capabilities document), keeping the
// session alive without the user (device renewal), and the status document
// shown for a business.
//
// Renewal runs in two phases, each saved before the step it prepares, so an
// interrupted renewal resumes with the same tokens: phase 1 saves the next
// session and refresh tokens in the renewal record and asks the host; phase 2
// stores the new session and finishes the record. Every registration and
// renewal runs under RENEWAL; the fast path only reads.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workspace_pilot/connections.hpp"

namespace korv::workspace_pilot {

// GET .../capabilities with the token, checked against the connection.
Result<Json> capabilities(const Connection& connection, const std::string& session_token);
// The same after any registration or renewal the host asks for.
Result<Json> connected_capabilities(const Connection& connection);
// endpoint|workspaceId|userId|deviceId
std::string renewal_identity(const Connection& connection);
// {capabilities, connection, status: "connected"} or
// {connection, error, status: "access-denied" | "offline"}; never fails.
OrderedJson state(const Connection& connection);

}  // namespace korv::workspace_pilot
