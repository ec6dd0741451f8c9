#pragma once
// The elastic pool behind task_pool(): a task never waits for a busy thread
// (a new thread is started when none is idle), and threads idle longer than
// the idle limit end. There is no upper bound: bodies block for seconds on
// children and HTTP, and a bound could leave a body waiting for one queued
// behind it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/task_pool.hpp"

namespace korv {

class ElasticPool final : public TaskPool {
 public:
  explicit ElasticPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(60));
  // Waits for every task to finish and every thread to end.
  ~ElasticPool() override;
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void post(std::function<void()> task) override;

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  void worker();

  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace korv
