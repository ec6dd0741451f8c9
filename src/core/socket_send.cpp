/*
 * Repeats send until nothing is left, since one call may take only part; an interrupted call is
 * retried with the same bytes.
 */
#include "core/socket_send.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace korv {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace korv
