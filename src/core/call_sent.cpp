/*
 * Keeps the send time of the call running on this thread in one thread-local, which nested scopes
 * save and restore, with zero standing for no call.
 */
#include "core/call_sent.hpp"

#include <time.h>

namespace korv::call_sent {
namespace {
thread_local std::int64_t current = 0;
}  // namespace

std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

Scope::Scope(std::int64_t sent_ns) : previous_(current) { current = sent_ns; }
Scope::~Scope() { current = previous_; }

std::int64_t sent_ns() { return current != 0 ? current : wall_clock_ns(); }

}  // namespace korv::call_sent
