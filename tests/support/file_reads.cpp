#include "support/file_reads.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korv::test {

FileReads::FileReads(const std::filesystem::path& file) : name_(file.filename().string()) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
  if (::inotify_add_watch(fd_, file.parent_path().c_str(), IN_CLOSE_NOWRITE) < 0) {
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error("inotify_add_watch " + file.parent_path().string() + ": " + std::strerror(err));
  }
}

FileReads::~FileReads() { ::close(fd_); }

void FileReads::drain(int wait_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN: nothing more for now
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && name_ == event->name) ++reads_;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

std::size_t FileReads::count() {
  drain(0);
  return reads_;
}

bool FileReads::wait_for(std::size_t reads, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain(0);
    if (reads_ >= reads) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    drain(static_cast<int>(std::min<long long>(left.count(), 100)));  // wakes at the next event
  }
}

}  // namespace korv::test
