#include "terminal/output_budget.hpp"

#include <atomic>

namespace korv::terminal {
namespace {

// Counts its bytes off once: when run, else when the last copy goes.
class Receipt {
 public:
  Receipt(std::function<void(std::size_t)> off, std::size_t bytes) : off_(std::move(off)), bytes_(bytes) {}
  ~Receipt() { settle(); }
  void settle() {
    if (!settled_.exchange(true)) off_(bytes_);
  }

 private:
  std::function<void(std::size_t)> off_;
  std::size_t bytes_;
  std::atomic<bool> settled_{false};
};

}  // namespace

void OutputBudget::wait_for_room() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return undelivered_ <= bound_; });
}

std::function<void()> OutputBudget::sent(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    undelivered_ += bytes;
  }
  auto receipt = std::make_shared<Receipt>([self = shared_from_this()](std::size_t n) { self->delivered(n); }, bytes);
  return [receipt] { receipt->settle(); };
}

std::size_t OutputBudget::undelivered() const {
  std::lock_guard lock(mutex_);
  return undelivered_;
}

void OutputBudget::delivered(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    undelivered_ -= bytes;
  }
  room_.notify_all();
}

}  // namespace korv::terminal
