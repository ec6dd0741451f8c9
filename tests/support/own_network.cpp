#include "support/own_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korv::test {
namespace {

std::string system_error(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return "a network of the program's own needs root (" + system_error("unshare") + ")";
  // A new network namespace starts with its loopback down.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = system_error("reading the loopback's flags");
  } else {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = system_error("bringing the loopback up");
  }
  ::close(fd);
  return error;
}

}  // namespace korv::test

namespace korv::test {

const std::string& own_network_error() {
  static const std::string error = enter_own_network();
  return error;
}

}  // namespace korv::test

extern "C" {
// Before main, while the program has one thread (the thread the process
// library starts its children from is made later, in this network).
int korv_test_own_network_anchor = (korv::test::own_network_error(), 0);
}
