#pragma once
// The sockets listening on a loopback port, as the kernel lists them in
// /proc/net/tcp and /proc/net/tcp6: each one bound to 127.0.0.1, ::1, a
// wildcard address or the mapped 127.0.0.1, so that a connection to the port
// on either loopback address may reach it.
//
// Who holds a port decides whether a token may go there: another local user
// can bind a port that our own listener left, and would read whatever we sent.
#include <sys/types.h>

#include <cstdint>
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

}  // namespace korv::net
