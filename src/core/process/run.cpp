/*
 * Runs a child to its end while feeding its input and collecting its output, and reads descriptors
 * whole or line by line. One poll loop in run serves all three pipes, so neither side stalls on a
 * full pipe while the other waits. Once the pipes are closed it waits for the child itself; a
 * timeout or a read error leads to a kill and a reap instead. read_all and next_line wait without
 * a deadline.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/process.hpp"
#include "core/process/sigpipe_guard.hpp"
#include "core/sys_error.hpp"

namespace korv::process {
namespace {

constexpr std::size_t CHUNK = 64 * 1024;

void set_nonblocking(const UniqueFd& fd) {
  if (!fd) return;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

int timeout_until(const std::optional<Deadline>& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounds up: 0.4 ms left becomes 1, where rounding down would give 0 and run would take that as
  // a timeout too early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Reads what is there; false at end of file or on an error (recorded).
bool read_some(UniqueFd& fd, std::string& into, std::optional<std::string>& error) {
  char buf[CHUNK];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    // The first error is kept. run closes this stream, goes on serving the others, then kills the
    // child and returns the error.
    if (!error) error = errno_text(errno);
    return false;
  }
}

}  // namespace

Result<Output> run(const SpawnOptions& options, std::optional<Deadline> deadline, std::string_view input) {
  auto spawned = spawn(options);
  if (!spawned) return fail(std::move(spawned.error()));
  auto& child = *spawned;

  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  // A blocking write could wait on a child that is itself stuck on unread output, and read_some
  // reads again after a full buffer, which would hang on a drained pipe.
  set_nonblocking(in);
  set_nonblocking(out);
  set_nonblocking(err);
  // Closed at once, so a child that reads its input sees end of file.
  if (in && input.empty()) in.reset();

  Output result;
  std::optional<std::string> read_error;
  SigpipeGuard guard;
  while (in || out || err) {
    pollfd fds[3];
    nfds_t n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (in) in_at = static_cast<int>(n), fds[n++] = {in.get(), POLLOUT, 0};
    if (out) out_at = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err) err_at = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    int ready = ::poll(fds, n, timeout_until(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = errno_text(errno);
      break;
    }
    if (ready == 0) {
      result.timed_out = true;
      break;
    }
    if (in_at >= 0 && fds[in_at].revents) {
      ssize_t w = ::write(in.get(), input.data(), std::min(input.size(), CHUNK));
      if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
      // A child that stops reading its input (EPIPE) just does not get the rest.
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) in.reset();
    }
    // Any event counts: a hang-up without data comes as POLLHUP, and the read then returns 0 and
    // closes the stream.
    if (out_at >= 0 && fds[out_at].revents && !read_some(out, result.out, read_error)) out.reset();
    if (err_at >= 0 && fds[err_at].revents && !read_some(err, result.err, read_error)) err.reset();
  }
  in.reset();

  if (!result.timed_out && !read_error) {
    // Closed pipes do not mean an ended child, which may close its output and run on, so the
    // deadline still applies here.
    auto ended = child->wait_for(deadline.value_or(Clock::time_point::max()));
    if (!ended) return fail(std::move(ended.error()));
    if (*ended) {
      result.status = **ended;
      return result;
    }
    result.timed_out = true;
  }
  (void)child->kill();
  // Reaps the killed child. A timeout is not a failure: the caller gets the status, the output so
  // far and timed_out.
  auto reaped = child->wait();
  if (read_error) return fail(std::move(*read_error));
  if (!reaped) return fail(std::move(reaped.error()));
  result.status = *reaped;
  return result;
}

Result<std::string> read_all(int fd) {
  std::string data;
  char buf[CHUNK];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return data;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return fail(errno_text(errno));
  }
}

// start_ marks the first unreturned byte and scanned_ how far the newline search got, so a long
// line is not searched again after each read. With "ab\ncd" the first call returns "ab", the next
// "cd" once end of file is reached, and later calls an empty optional.
Result<std::optional<std::string>> LineReader::next_line() {
  for (;;) {
    auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(start_, nl - start_);
      start_ = scanned_ = nl + 1;
      if (start_ >= buffer_.size() / 2) {  // keep the buffer from growing with consumed lines
        buffer_.erase(0, start_);
        start_ = scanned_ = 0;
      }
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (start_ == buffer_.size()) return std::optional<std::string>();
      std::string line = buffer_.substr(start_);
      buffer_.clear();
      start_ = scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    char buf[CHUNK];
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      eof_ = true;
    } else if (errno == EAGAIN) {
      pollfd p{fd_.get(), POLLIN, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return fail(errno_text(errno));
    }
  }
}

}  // namespace korv::process
