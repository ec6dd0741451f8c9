#include "node/child_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korv::node {

Result<CollectedOutput> collect_and_wait(const std::shared_ptr<process::Child>& child) {
  CollectedOutput collected;
  process::UniqueFd out = child->take_stdout();
  process::UniqueFd err = child->take_stderr();
  std::string* sinks[2] = {&collected.out, &collected.err};
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  char buffer[65536];
  std::string read_error;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = std::strerror(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
      } else if (errno != EINTR && errno != EAGAIN) {
        read_error = std::strerror(errno);
        fds[i].fd = -1;
      }
    }
  }
  auto status = child->wait();
  if (!status) return fail(std::move(status.error()));
  if (!read_error.empty()) return fail(std::move(read_error));
  collected.status = *status;
  return collected;
}

}  // namespace korv::node
