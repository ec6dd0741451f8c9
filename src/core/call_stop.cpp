/*
 * Ties child processes to a call that can be stopped through a thread-local pointer: a Scope sets
 * it, a Lent registers its child with it, and stop() kills what is registered.
 */
#include "core/call_stop.hpp"

#include <algorithm>

namespace korv::call_stop {
namespace {

thread_local Stopper* this_thread_stopper = nullptr;

}  // namespace

void Stopper::stop() {
  std::vector<std::shared_ptr<process::Child>> children;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    children = children_;
  }
  // Through the pidfd: a child reaped meanwhile is not signalled.
  for (auto& child : children) (void)child->kill();
}

bool Stopper::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool stopped() { return this_thread_stopper && this_thread_stopper->stopped(); }
Stopper* current() { return this_thread_stopper; }

Scope::Scope(Stopper* stopper) : previous_(this_thread_stopper) { this_thread_stopper = stopper; }
Scope::~Scope() { this_thread_stopper = previous_; }

Lent::Lent(std::shared_ptr<process::Child> child) : stopper_(this_thread_stopper), child_(std::move(child)) {
  if (!stopper_ || !child_) return;
  bool stopped = false;
  {
    std::lock_guard lock(stopper_->mutex_);
    stopped = stopper_->stopped_;
    // The flag is read and the list extended under one lock, so a child is either in the list that
    // stop() copies or finds stopped_ set here and is killed below; none falls in between.
    if (!stopped) stopper_->children_.push_back(child_);
  }
  if (stopped) (void)child_->kill();
}

Lent::~Lent() {
  if (!stopper_ || !child_) return;
  std::lock_guard lock(stopper_->mutex_);
  std::erase(stopper_->children_, child_);
}

}  // namespace korv::call_stop
