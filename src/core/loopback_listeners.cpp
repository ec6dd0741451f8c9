#include "core/loopback_listeners.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace korv::net {
namespace {

void read_listeners(const char* table, std::uint16_t port, std::vector<LoopbackListener>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmit, timeout;
    unsigned long uid = 0;
    unsigned long inode = 0;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode)) continue;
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

}  // namespace korv::net
