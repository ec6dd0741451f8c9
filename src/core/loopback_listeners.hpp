#pragma once
// The sockets listening on a loopback port, as the kernel lists them in
// /proc/net/tcp and /proc/net/tcp6: each one bound to 127.0.0.1, ::1, a
// wildcard address or the mapped 127.0.0.1, so that a connection to the port
// on either loopback address may reach it.
//
// Who holds a port decides whether a token may go there: another local user
// can bind a port that our own listener left, and would read whatever we sent.
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korv::net {

struct LoopbackListener {
  unsigned long inode = 0;
  uid_t uid = 0;  // the user that made the socket
};

std::vector<LoopbackListener> loopback_listeners(std::uint16_t port);

// True when something listens on the port and every such socket is the
// user's own (a second one of another user could take the connection).
bool loopback_port_held_by(uid_t uid, std::uint16_t port);

// True when one of the sockets listening on the port is a descriptor of the process.
bool loopback_port_held_by_process(int pid, std::uint16_t port);

// A connection a loopback listener of ours accepted: our end and the peer's.
struct AcceptedConnection {
  sockaddr_in ours{};
  sockaddr_in peer{};
};

// The user that made the socket at the peer's end of each connection (its
// row lists the peer's end as local, ours as remote), nullopt where no such
// socket is left (the peer reset it). Reads the tables through `tcp` and
// `tcp6`, descriptors of /proc/net/tcp and tcp6 opened beforehand (-1: not
// read), so that a process out of descriptors can still tell its peers
// apart; one reading serves every connection given.
std::vector<std::optional<uid_t>> loopback_peer_uids(int tcp, int tcp6, std::span<const AcceptedConnection> connections);

}  // namespace korv::net
