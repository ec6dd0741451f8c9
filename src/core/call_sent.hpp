#pragma once
// When the call whose body runs on this thread was sent: the moment the
// dispatcher took it, on the wall clock, so that what the call leaves for
// the next start (a save kept at a quit) is ordered as the user sent it,
// across copies of the program too, whenever the body itself ran.
#include <cstdint>

namespace korv::call_sent {

// Nanoseconds of the wall clock now.
std::int64_t wall_clock_ns();

// Set by the dispatcher around a body, and around what it keeps of a call
// left unrun.
class Scope {
 public:
  explicit Scope(std::int64_t sent_ns);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::int64_t previous_;
};

// When the call on this thread was sent; the wall clock now outside a call.
std::int64_t sent_ns();

}  // namespace korv::call_sent
