#pragma once
// Stopping a call whose answer nobody waits for any more. At a quit the
// dispatcher lets go of a chat reply (or another call that only waits for an
// answer no page will read): its Node child is ended then, at the start of
// the road out, rather than after the wait for the saves, so the calls
// queued behind what it still holds run at once.
//
// The dispatcher gives such a call a Stopper and sets it around the body
// (Scope); whatever the body starts that can be ended, it lends to the call
// for as long as it waits for it (Lent):
//
//   call_stop::Lent lent(child);   // a stopped call's child is killed here
//
// A body that waits on something else (a long download) asks stopped().
#include <memory>
#include <mutex>
#include <vector>

#include "core/process.hpp"

namespace korv::call_stop {

class Stopper {
 public:
  // Kills every child lent to the call now, and each one lent later at once.
  void stop();
  bool stopped() const;

 private:
  friend class Lent;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<process::Child>> children_;
};

// Set by the dispatcher around a body: the call the body's children belong to.
class Scope {
 public:
  explicit Scope(Stopper* stopper);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Stopper* previous_;
};

// Whether the call on this thread has been stopped (never, outside a call
// that can be stopped).
bool stopped();
// The call's stopper on this thread, or null: a body that hands part of its
// work to another thread and waits for it sets it there with a Scope.
Stopper* current();

// The child belongs to the call on this thread while this lives (nothing
// outside a call that can be stopped).
class Lent {
 public:
  explicit Lent(std::shared_ptr<process::Child> child);
  ~Lent();
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

 private:
  Stopper* stopper_;
  std::shared_ptr<process::Child> child_;
};

}  // namespace korv::call_stop
