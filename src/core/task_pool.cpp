#include "core/task_pool.hpp"

#include <cstdio>
#include <exception>
#include <thread>

#include "core/elastic_pool.hpp"

namespace korv {

ElasticPool::ElasticPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void ElasticPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // Every queued task needs a thread of its own: a task must never wait for
  // one that blocks.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  try {
    std::thread([this] { worker(); }).detach();
    ++threads_;
  } catch (const std::system_error&) {
    // A busy thread will take the task when it is free.
    if (threads_ == 0) {
      std::fputs("failed to spawn thread\n", stderr);
      std::terminate();
    }
  }
}

void ElasticPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait_for(lock, idle_limit_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) break;  // idle too long, or the pool is going away
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "background task failed: %s\n", e.what());
    } catch (...) {
      std::fputs("background task failed\n", stderr);
    }
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) ended_.notify_all();
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t ElasticPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

TaskPool& task_pool() {
  // Never destroyed: detached workers may still run while statics go away.
  static ElasticPool* pool = new ElasticPool();
  return *pool;
}

}  // namespace korv
