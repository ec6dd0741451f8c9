#pragma once
// The client of the bridge server's admin routes on 127.0.0.1:BRIDGE_PORT.
//
// Every request carries the per-run admin token, so it is sent only to our
// own bridge: while a recorded child runs and the port's listening socket
// is one of that child's descriptors. Anything else on the port (our bridge
// down, another local program) gets nothing, and the bridge counts as not
// running.
//
//   bridge::broadcast_alert({.type = "system", .title = t, .body = b});   // up to 5 s
//   bridge::notify_history_updated(project, topic);                        // returns at once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/bridge_alerts.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::bridge {

// Posts "/admin/broadcast-alert". An unreachable bridge is logged and counts
// as sent; a refusal fails with "Bridge admin error: 401 Unauthorized".
Status broadcast_alert(const bridge::BridgeAlert& alert);

// The two notices: each written as one raw HTTP/1.0 request on a thread of
// its own (400 ms to connect, 400 ms to write); the reply is never read.
void notify_history_updated(const std::string& project_id, const std::string& topic_id);
void notify_confirm_required(const Json& needs_confirmation, const std::string& project_id,
                             const std::string& topic_id);

// The whole request text of a notice.
std::string notice_request(std::string_view route, std::uint16_t port, const std::string& token,
                           const std::string& body);
// The body of "/admin/broadcast-confirm-required".
Json confirm_required_body(const Json& needs_confirmation, const std::string& project_id,
                           const std::string& topic_id);

// True when the socket listening on 127.0.0.1:port belongs to the process.
bool listens_on(int pid, std::uint16_t port);

// BRIDGE_PORT while our recorded bridge child listens there: the only place
// the admin token, and whatever travels with it, may be sent.
std::optional<std::uint16_t> own_bridge_port();

namespace testing {
// Runs every notice thread to its end before returning (tests).
void wait_for_notices();
// Counts the listener that this process holds on BRIDGE_PORT as our bridge
// when no bridge child runs (tests that serve the bridge's routes in-process).
void accept_own_listener(bool accept);
}  // namespace testing

}  // namespace korv::bridge
