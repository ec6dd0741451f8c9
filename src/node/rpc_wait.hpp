#pragma once
// Waiting on a worker slot and on a worker's reply, with an optional
// deadline. The reply reader is read by the one caller that holds the slot,
// so no thread sits between a worker's output and its caller.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "core/result.hpp"

namespace korv::node::rpc_wait {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// No reply by the deadline: the request may or may not have been carried out.
inline constexpr std::string_view kResponseTimedOut = "Backend response timed out; completion is unknown";

// Locks the slot; with a deadline, polls every 5 ms and gives up with
// "Backend queue timed out" once it has passed.
Result<std::unique_lock<std::mutex>> lock_until(std::mutex& slot, Deadline deadline);

// The lines of a worker's standard output.
class Lines {
 public:
  explicit Lines(process::UniqueFd fd) : fd_(std::move(fd)) {}
  // The next line, its "\n" included (a last line without one at end of
  // output is still a line), or "Backend response timed out; completion is
  // unknown", "Backend worker closed its output", "Backend output failed: {}".
  Result<std::string> response(Deadline deadline);

 private:
  process::UniqueFd fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace korv::node::rpc_wait
