#include "core/loopback_listeners.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace korv::net {
namespace {

// One socket of /proc/net/tcp or tcp6; addresses as "0100007F:1F90".
struct Row {
  std::string local, remote, state;
  unsigned long uid = 0;
  unsigned long inode = 0;
};

bool parse_row(const std::string& line, Row& out) {
  std::istringstream row(line);
  std::string slot, queues, timer, retransmit, timeout;
  return static_cast<bool>(row >> slot >> out.local >> out.remote >> out.state >> queues >> timer >> retransmit >>
                           out.uid >> timeout >> out.inode);
}

void read_listeners(const char* table, std::uint16_t port, std::vector<LoopbackListener>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  Row row;
  while (std::getline(in, line)) {
    if (!parse_row(line, row)) continue;
    const auto& [local, remote, state, uid, inode] = row;
    if (state != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    std::string_view addr(local.data(), colon);
    // Loopback, any address and the mapped 127.0.0.1, as the kernel prints
    // them (words in host byte order).
    static const std::set<std::string_view> reachable = {
        "0100007F", "00000000", "00000000000000000000000000000000", "00000000000000000000000001000000",
        "0000000000000000FFFF00000100007F"};
    if (reachable.contains(addr)) out.push_back({inode, static_cast<uid_t>(uid)});
  }
}

// Readings of the tables at most for a peer not found yet.
constexpr int kReadings = 3;

// The whole table behind an open descriptor, read again from its start.
std::string read_table(int fd) {
  std::string text;
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return text;
  char piece[16384];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(piece, static_cast<std::size_t>(n));
  }
}

// An IPv4 end as the kernel prints it, in the IPv4 table and (mapped) in the
// IPv6 one.
std::string end_v4(const sockaddr_in& end) {
  return fmt::format("{:08X}:{:04X}", end.sin_addr.s_addr, ntohs(end.sin_port));
}
std::string end_mapped(const sockaddr_in& end) { return "0000000000000000FFFF0000" + end_v4(end); }

void find_peers(const std::string& table, bool mapped, std::span<const AcceptedConnection> connections,
                std::vector<std::optional<uid_t>>& uids) {
  auto end = mapped ? end_mapped : end_v4;
  std::unordered_map<std::string, std::size_t> wanted;  // the peer's row's "local remote"
  for (std::size_t i = 0; i < connections.size(); ++i)
    if (!uids[i]) wanted.emplace(end(connections[i].peer) + ' ' + end(connections[i].ours), i);
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // header
  Row row;
  while (!wanted.empty() && std::getline(in, line)) {
    // Listeners are no peers; half-open and time-wait rows print user 0
    // whoever made them.
    if (!parse_row(line, row) || row.state == "0A" || row.state == "03" || row.state == "06") continue;
    auto found = wanted.find(row.local + ' ' + row.remote);
    if (found == wanted.end()) continue;
    uids[found->second] = static_cast<uid_t>(row.uid);
    wanted.erase(found);
  }
}

// The kernel's own state numbers (include/net/tcp_states.h).
enum : std::uint8_t { kEstablished = 1, kSynRecv = 3, kTimeWait = 6, kListen = 10, kNewSynRecv = 12 };

struct DiagSocket {
  std::uint8_t state;
  uid_t uid;
};

// Looks up the TCP socket whose local end is `local` and remote end `remote`
// (a listener when no connection matches) through NETLINK_SOCK_DIAG.
std::optional<DiagSocket> diag_lookup(int diag, std::uint32_t sequence, const sockaddr_in& local,
                                      const sockaddr_in& remote) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = local.sin_port;
  message.request.id.idiag_dport = remote.sin_port;
  message.request.id.idiag_src[0] = local.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do sent = ::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    const ssize_t n = ::recv(diag, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // Answers to earlier questions whose wait ran out are passed over.
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (found->id.idiag_sport != local.sin_port || found->id.idiag_dport != remote.sin_port) return std::nullopt;
      return DiagSocket{found->idiag_state, static_cast<uid_t>(found->idiag_uid)};
    }
  }
}

// Both ends of an IPv4 connection of ours.
bool ends_of(int fd, AcceptedConnection& ends) {
  socklen_t size = sizeof ends.ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.ours), &size) != 0 || ends.ours.sin_family != AF_INET)
    return false;
  size = sizeof ends.peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &size) == 0 && ends.peer.sin_family == AF_INET;
}

}  // namespace

std::vector<LoopbackListener> loopback_listeners(std::uint16_t port) {
  std::vector<LoopbackListener> out;
  read_listeners("/proc/net/tcp", port, out);
  read_listeners("/proc/net/tcp6", port, out);
  return out;
}

bool loopback_port_held_by(uid_t uid, std::uint16_t port) {
  const auto listeners = loopback_listeners(port);
  if (listeners.empty()) return false;
  for (const auto& l : listeners)
    if (l.uid != uid) return false;
  return true;
}

std::optional<uid_t> loopback_port_stranger(std::uint16_t port, std::span<const uid_t> allowed) {
  for (const auto& l : loopback_listeners(port))
    if (std::find(allowed.begin(), allowed.end(), l.uid) == allowed.end()) return l.uid;
  return std::nullopt;
}

bool loopback_port_held_by_process(int pid, std::uint16_t port) {
  std::set<unsigned long> inodes;
  for (const auto& l : loopback_listeners(port)) inodes.insert(l.inode);
  if (inodes.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.contains(inode)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

LoopbackPeerUids::LoopbackPeerUids(const sockaddr_in& listening) { open_lookups(listening, sockaddr_in{}, kListen); }

LoopbackPeerUids::LoopbackPeerUids(OwnConnection connected) {
  AcceptedConnection ends;
  if (ends_of(connected.fd, ends)) open_lookups(ends.ours, ends.peer, kEstablished);
}

void LoopbackPeerUids::open_lookups(const sockaddr_in& local, const sockaddr_in& remote, std::uint8_t state) {
  diag_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag_ >= 0) {
    // A reply lost or never sent must not hold the caller.
    const timeval limit{1, 0};
    (void)::setsockopt(diag_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The diagnostics count only where they find our own socket as it is.
    auto found = diag_lookup(diag_, ++sequence_, local, remote);
    if (!found || found->state != state || found->uid != ::geteuid()) {
      ::close(diag_);
      diag_ = -1;
    }
  }
  if (diag_ >= 0) return;
  tcp_ = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  tcp6_ = ::open("/proc/net/tcp6", O_RDONLY | O_CLOEXEC);
}

std::optional<uid_t> LoopbackPeerUids::peer_of(int connected_fd) const {
  AcceptedConnection ends;
  if (!ends_of(connected_fd, ends)) return std::nullopt;
  return (*this)(std::span(&ends, 1))[0];
}

void reset_connection(int fd) {
  const linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

LoopbackPeerUids::~LoopbackPeerUids() {
  for (int fd : {diag_, tcp_, tcp6_})
    if (fd >= 0) ::close(fd);
}

std::vector<std::optional<uid_t>> LoopbackPeerUids::operator()(std::span<const AcceptedConnection> connections) const {
  std::vector<std::optional<uid_t>> uids(connections.size());
  if (diag_ >= 0) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      auto found = diag_lookup(diag_, ++sequence_, connections[i].peer, connections[i].ours);
      // Listeners are no peers; half-open and time-wait sockets carry no user.
      if (found && found->state != kListen && found->state != kSynRecv && found->state != kTimeWait &&
          found->state != kNewSynRecv)
        uids[i] = found->uid;
    }
    return uids;
  }
  auto missing = [&] { return std::find(uids.begin(), uids.end(), std::nullopt) != uids.end(); };
  // A reading is no snapshot: rows removed while it runs can make it pass
  // over others, so what was not found is looked for again.
  for (int reading = 0; reading < kReadings && missing(); ++reading) {
    find_peers(read_table(tcp_), false, connections, uids);
    if (missing()) find_peers(read_table(tcp6_), true, connections, uids);
  }
  return uids;
}

}  // namespace korv::net
