#include "node/rpc_wait.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace korv::node::rpc_wait {

Result<std::unique_lock<std::mutex>> lock_until(std::mutex& slot, Deadline deadline) {
  if (!deadline) return std::unique_lock(slot);
  std::unique_lock lock(slot, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (Clock::now() >= *deadline) return fail("Backend queue timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.try_lock();
  }
  return lock;
}

Result<std::string> Lines::response(Deadline deadline) {
  char chunk[8192];
  for (;;) {
    auto newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline + 1);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (!buffer_.empty()) {
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return line;
      }
      return fail("Backend worker closed its output");
    }
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout_ms = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }
    pollfd pfd{fd_.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("Backend output failed: {}", std::strerror(errno));
    }
    if (ready == 0) return fail(std::string(kResponseTimedOut));
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      return fail("Backend output failed: {}", std::strerror(errno));
    }
  }
}

}  // namespace korv::node::rpc_wait
