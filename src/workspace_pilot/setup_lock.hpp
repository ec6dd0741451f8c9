#pragma once
// The two process-wide mutexes of the Team workspace. SETUP serialises host
// start, joining, importing, the invitation-address change and disconnecting;
// RENEWAL serialises device registration, session renewal and the deletion of
// a connection's secrets. A holder that leaves by an exception poisons its
// mutex: every later taker fails with the mutex's busy text instead of
// working on state that was left half-changed.
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>

#include "core/result.hpp"

namespace korv::workspace_pilot {

class PoisonableMutex {
 public:
  explicit constexpr PoisonableMutex(std::string_view busy) : busy_(busy) {}

  class [[nodiscard]] Guard {
   public:
    explicit Guard(PoisonableMutex& m) : m_(&m), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(o.m_), exceptions_(o.exceptions_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true);
      m_->mutex_.unlock();
    }

   private:
    PoisonableMutex* m_;
    int exceptions_;
  };

  // Waits for the mutex; the busy text when it is poisoned.
  Result<Guard> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return fail(std::string(busy_));
    }
    return Guard(*this);
  }

  // Tests only: forget an earlier poisoning.
  void clear_poison() { poisoned_.store(false); }

 private:
  std::string_view busy_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

PoisonableMutex& setup_mutex();
PoisonableMutex& renewal_mutex();

}  // namespace korv::workspace_pilot
