#pragma once
// Flow control of one shell's output: the bytes its readers have emitted
// that have not yet reached the page. A reader waits before its next read
// while more than the bound waits, so a shell that writes without end (`yes`)
// blocks on its full pipe, as a terminal's flow control holds back a writer,
// and neither this program nor the web process piles its output up.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace korv::terminal {

// The bound of one shell's output on its way to the page (event payloads).
inline constexpr std::size_t kMaxUndeliveredOutput = std::size_t{1} << 20;

class OutputBudget : public std::enable_shared_from_this<OutputBudget> {
 public:
  explicit OutputBudget(std::size_t bound = kMaxUndeliveredOutput) : bound_(bound) {}

  // Returns once at most the bound is on its way.
  void wait_for_room();
  // Counts `bytes` as on their way; they are counted off when the returned
  // function runs or is dropped without running, whichever comes first, so
  // an event that is lost can never stop the reader for good.
  std::function<void()> sent(std::size_t bytes);

  std::size_t undelivered() const;

 private:
  void delivered(std::size_t bytes);

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t undelivered_ = 0;
};

}  // namespace korv::terminal
