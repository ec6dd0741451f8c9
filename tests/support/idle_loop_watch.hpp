#pragma once
// The machine's own idle loop, watched beside a test: a thread of the test
// that sleeps `period` again and again and keeps how late its latest wake-up
// was. What a program's loop may be late by is judged against it over the
// same span of time, so a machine that starves every process for a while
// (many tests at once, a loaded CI runner) is told apart from a loop that the
// program itself stalls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace korv::test {

class IdleLoopWatch {
 public:
  explicit IdleLoopWatch(std::chrono::milliseconds period = std::chrono::milliseconds(20))
      : thread_([this, period] {
          while (!stop_) {
            const auto due = std::chrono::steady_clock::now() + period;
            std::this_thread::sleep_until(due);
            const std::chrono::duration<double, std::milli> late = std::chrono::steady_clock::now() - due;
            latest_ms_ = std::max(latest_ms_.load(), late.count());
          }
        }) {}
  ~IdleLoopWatch() {
    stop_ = true;
    thread_.join();
  }
  IdleLoopWatch(const IdleLoopWatch&) = delete;
  IdleLoopWatch& operator=(const IdleLoopWatch&) = delete;

  // The latest wake-up so far, in ms past its time.
  double latest_ms() const { return latest_ms_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> latest_ms_{0};
  std::thread thread_;
};

}  // namespace korv::test
