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

// The user of a socket listening on the port who is none of `allowed`;
// nothing when every one is, or nothing listens (a port that a program of
// ours or of a system service holds, or that is free).
std::optional<uid_t> loopback_port_stranger(std::uint16_t port, std::span<const uid_t> allowed);

// True when one of the sockets listening on the port is a descriptor of the process.
bool loopback_port_held_by_process(int pid, std::uint16_t port);

// A connection a loopback listener of ours accepted: our end and the peer's.
struct AcceptedConnection {
  sockaddr_in ours{};
  sockaddr_in peer{};
};

// Who made the socket at the peer's end of a connection (the socket that
// lists the peer's end as local, ours as remote). Its descriptors are opened
// once, so that a process out of descriptors can still tell its peers apart.
// It asks the kernel's socket diagnostics, which look one socket up exactly;
// where they do not answer, it reads /proc/net/tcp and tcp6 instead. For one
// thread at a time.
class LoopbackPeerUids {
 public:
  // `listening`: a listener of ours on a loopback address, on which the
  // diagnostics are tried.
  explicit LoopbackPeerUids(const sockaddr_in& listening);
  // `connected`: a connection this process made to a loopback port, on whose
  // own end the diagnostics are tried.
  struct OwnConnection {
    int fd;
  };
  explicit LoopbackPeerUids(OwnConnection connected);
  ~LoopbackPeerUids();
  LoopbackPeerUids(const LoopbackPeerUids&) = delete;
  LoopbackPeerUids& operator=(const LoopbackPeerUids&) = delete;

  // The diagnostics answered; else the tables are read.
  bool exact() const { return diag_ >= 0; }
  // Neither the diagnostics nor the tables could be opened.
  bool unusable() const { return diag_ < 0 && tcp_ < 0; }

  // The user of each connection's peer socket, nullopt where no such socket
  // is left (the peer reset it).
  std::vector<std::optional<uid_t>> operator()(std::span<const AcceptedConnection> connections) const;
  // The same for one connected socket of ours, accepted or made: the user of
  // the socket at its other end (for a connection made, the socket that the
  // listener accepted it on), nullopt where none is left or it is no IPv4
  // connection.
  std::optional<uid_t> peer_of(int connected_fd) const;

 private:
  // The diagnostics, tried on our own socket `local`-`remote` in `state`,
  // else the tables.
  void open_lookups(const sockaddr_in& local, const sockaddr_in& remote, std::uint8_t state);
  int diag_ = -1;
  int tcp_ = -1;
  int tcp6_ = -1;
  mutable std::uint32_t sequence_ = 0;
};

// Closes a connection with a reset, so that its peer gets nothing from it,
// not even an orderly end.
void reset_connection(int fd);

}  // namespace korv::net
