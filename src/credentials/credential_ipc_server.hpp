#pragma once
// The loopback credential service: Node children ask it for skill credentials
// that their environment does not carry, and for the Team workspace's
// business-access decision. It listens on 127.0.0.1 on a port the system
// assigns and answers only requests that carry the per-run token in
// `x-korv-credential-token`; children get both in KV_CREDENTIAL_IPC_PORT and
// KV_CREDENTIAL_IPC_TOKEN. One thread accepts; one loop serves every open
// connection as its bytes arrive, each with 3 s from accept for its request,
// so connections that send nothing delay no one; a request holding the token
// is answered on a thread of its own. A connection whose peer socket another
// user made is closed as the loop takes it, before it holds a place among the
// open ones (the Node children are ours).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/loopback_listeners.hpp"
#include "core/result.hpp"

namespace korv::credentials {

struct CredentialIpc {
  std::uint16_t port = 0;
  std::string token;  // 32 lower-case hex digits, new at every program start
};

// CREDENTIAL_IPC: starts the service on first use; every later call answers
// the same pair. A failed start is reported and tried again by the next call.
Result<CredentialIpc> credential_ipc();

// Who made each accepted connection's peer socket, in order; nullopt where
// the user cannot be found. The service's own is net::LoopbackPeerUids.
using PeerUidLookup =
    std::function<std::vector<std::optional<uid_t>>(std::span<const net::AcceptedConnection> connections)>;

namespace testing {
// Starts another instance of the service (its threads run until the process
// ends) that asks `lookup` who its connections' peers are.
Result<CredentialIpc> start_credential_service(PeerUidLookup lookup);
}  // namespace testing

// The first query parameter of that name, percent-decoded ("+" stays "+");
// nullopt when absent or not UTF-8 after decoding.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

}  // namespace korv::credentials
