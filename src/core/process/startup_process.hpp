#pragma once
// Runs a started child to its end within a time limit and collects both of
// its output streams, each drained on a thread of its own. At the deadline the
// child is killed and reaped; nothing is retried.
//
//   auto r = startup_process::wait(std::move(child), std::chrono::seconds(30));
//   if (!r) return fail("Failed while waiting for node: {}", r.error());
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "core/process.hpp"

namespace korv::startup_process {

struct Finished {
  process::ExitStatus status;  // a non-zero status is not an error here
  std::string out;             // raw bytes; empty when the stream was not a pipe
  std::string err;
};

struct WaitError {
  enum class Kind { TimedOut, Os };
  Kind kind;
  std::string message;
  bool operator==(const WaitError&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const WaitError& e) { return os << e.message; }

// The child is consumed: on every return it has been reaped (or its poll
// failed) and its standard input is closed.
std::expected<Finished, WaitError> wait(std::shared_ptr<process::Child> child, std::chrono::milliseconds limit);

}  // namespace korv::startup_process

template <>
struct fmt::formatter<korv::startup_process::WaitError> : fmt::formatter<std::string_view> {
  auto format(const korv::startup_process::WaitError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
