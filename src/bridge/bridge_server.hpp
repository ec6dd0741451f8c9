#pragma once
// The bridge server: the Node program's "bridge-server" child that the mobile
// app and voice chat talk to, its port and the per-run admin token.
//
// At most one child is recorded, in BRIDGE_CHILD; starts are serialised, so a
// running recorded child is never replaced (a child that is no longer
// recorded would never be stopped), and a stop or status waits for a start
// under way to record its child. The child leads its own process group
// and is killed with the whole group. It is registered through the exit
// gate: a start that races the shutdown kills its child instead of keeping it.
//
//   auto status = bridge::bridge_start(std::nullopt);   // BRIDGE_PORT, once the child listens
//   bridge::bridge_stop();                              // never fails, never waits long for a start
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace korv::bridge {

inline constexpr std::uint16_t kDefaultBridgePort = 7842;

// KORV_BRIDGE_PORT as an unsigned 16-bit decimal ("+" allowed, nothing
// else); unset, invalid or 0 give 7842.
std::uint16_t parse_bridge_port(const char* text);

// BRIDGE_PORT: read from KORV_BRIDGE_PORT on first use, then the port of the
// last child started.
std::uint16_t bridge_port();

// BRIDGE_ADMIN_TOKEN: 32 lower-case hex digits of secure randomness, made
// once per run on first use (every caller gets the same text), never stored.
const std::string& admin_token();

// The token the frontend and voice use: the file ".korv/bridge-admin-token"
// under APPDATA when it holds non-blank text, else admin_token(). Refused
// when the runtime mode does not allow local workers.
Result<std::string> bridge_admin_token();

// Answers once the child listens on the port (the status then), or with the
// child's own failure: it exited first, or did not listen within its bound
// (then it is stopped).
Result<Json> bridge_start(std::optional<std::uint16_t> port);
void bridge_stop();
// The Node program's "bridge-status" data with "running" from our own child,
// or {"connectedClients":0,"port":…,"running":…} when it has none.
Json bridge_status_blocking();
Result<Json> bridge_regenerate_token();

// The recorded child when it is still running (polling it; a dead one is
// logged and cleared).
std::shared_ptr<process::Child> live_bridge_child();

// Called whenever our bridge stops or is found dead (before a stopped child
// is killed): what publishes the bridge's port stops with it, so the port is
// never published while it is free for another program to take. One
// receiver, the tunnel; set from its register_commands.
void set_bridge_gone_hook(void (*hook)());

namespace testing {
// How long a start waits for its child to listen (20 s).
void set_listen_bound(std::chrono::milliseconds bound);
// Forgets BRIDGE_PORT so the next read takes KORV_BRIDGE_PORT again.
void reset_port();
}  // namespace testing

}  // namespace korv::bridge
