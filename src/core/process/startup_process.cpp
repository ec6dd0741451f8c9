#include "core/process/startup_process.hpp"

#include <future>
#include <system_error>
#include <thread>

namespace korv::startup_process {
namespace {

using Message = Result<std::string>;

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);

// Reads the pipe to its end on a thread of its own; the message is dropped if
// the waiter has gone. The thread is never joined: it ends when the last
// writer of the pipe closes it.
std::optional<std::future<Message>> start_drain(process::UniqueFd pipe) {
  if (!pipe) return std::nullopt;
  std::promise<Message> sender;
  auto receiver = sender.get_future();
  std::thread([pipe = std::move(pipe), sender = std::move(sender)]() mutable {
    sender.set_value(process::read_all(pipe.get()));
    pipe.reset();
  }).detach();
  return receiver;
}

WaitError timed_out(std::string text) { return {WaitError::Kind::TimedOut, std::move(text)}; }

void kill_and_reap(process::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

// Takes the stream's message within the time left (none once the deadline has
// passed, though a message already there is still taken).
std::expected<std::string, WaitError> collect(std::optional<std::future<Message>>& receiver,
                                              process::Deadline deadline) {
  if (!receiver) return std::string();
  if (receiver->wait_until(deadline) != std::future_status::ready)
    return std::unexpected(timed_out("Startup command output did not close"));
  try {
    auto message = receiver->get();
    if (!message) return std::unexpected(WaitError{WaitError::Kind::Os, std::move(message.error())});
    return std::move(*message);
  } catch (const std::future_error&) {  // the drain thread went without a message
    return std::unexpected(timed_out("Startup command output did not close"));
  }
}

}  // namespace

std::expected<Finished, WaitError> wait(std::shared_ptr<process::Child> child, std::chrono::milliseconds limit) {
  const auto deadline = process::Clock::now() + limit;
  // Whatever road this takes, stdin is closed on return.
  struct CloseStdin {
    process::Child& c;
    ~CloseStdin() { c.close_stdin(); }
  } close_stdin{*child};

  std::optional<std::future<Message>> out, err;
  try {
    out = start_drain(child->take_stdout());
    err = start_drain(child->take_stderr());
  } catch (const std::system_error&) {
    kill_and_reap(*child);
    return std::unexpected(WaitError{WaitError::Kind::Os, "failed to spawn thread"});
  }

  process::ExitStatus status;
  for (;;) {
    auto polled = child->try_wait();
    if (!polled) {
      kill_and_reap(*child);
      return std::unexpected(WaitError{WaitError::Kind::Os, std::move(polled.error())});
    }
    if (*polled) {
      status = **polled;
      break;
    }
    auto now = process::Clock::now();
    if (now >= deadline) {
      kill_and_reap(*child);
      return std::unexpected(timed_out("Read-only startup command timed out; no automatic retry was made"));
    }
    // Sleeps at most one interval, and wakes as soon as the child ends.
    (void)child->wait_for(std::min(now + POLL_INTERVAL, deadline));
  }

  auto out_bytes = collect(out, deadline);
  if (!out_bytes) return std::unexpected(std::move(out_bytes.error()));
  auto err_bytes = collect(err, deadline);
  if (!err_bytes) return std::unexpected(std::move(err_bytes.error()));
  return Finished{status, std::move(*out_bytes), std::move(*err_bytes)};
}

}  // namespace korv::startup_process
