// The elastic pool: blocked bodies never starve one another, idle threads end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "core/elastic_pool.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;

// The condition is tested before the clock, so it is tried at least once, even with a limit of
// zero.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(TaskPool, BodiesThatWaitForEachOtherAllRun) {
  // Every body blocks until all have started: a pool with fewer threads than
  // bodies would never finish.
  ElasticPool pool;
  constexpr int N = 64;
  std::latch all_started(N);
  std::atomic<int> finished{0};
  for (int i = 0; i < N; ++i)
    pool.post([&] {
      // The 64th count_down releases every waiter, so 64 threads must be blocked here at the same
      // moment before any body can go on.
      all_started.count_down();
      all_started.wait();
      ++finished;
    });
  EXPECT_TRUE(eventually([&] { return finished == N; }, 10s)) << finished << " of " << N;
}

TEST(TaskPool, IdleThreadsAreReusedThenRetire) {
  ElasticPool pool(200ms);
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    pool.post([&] { done.set_value(); });
    done.get_future().wait();
    // The promise is fulfilled inside the task, before its thread is idle again. Posting the next
    // task straight away could find no idle thread and start a second one, and the count of 1
    // below would fail.
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; }));
  }
  EXPECT_EQ(pool.thread_count(), 1u) << "sequential tasks share one thread";
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

  // A retired pool grows again.
  std::promise<void> again;
  // No thread is left at this point, so the post itself has to bring one up.
  pool.post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(TaskPool, AThrowingTaskDoesNotStopThePool) {
  ElasticPool pool;
  // An exception leaving a thread's function would end the whole process through std::terminate,
  // so the next task can run only if the pool stops it first.
  pool.post([] { throw std::runtime_error("boom"); });
  std::promise<void> next;
  pool.post([&] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
}

TEST(TaskPool, DestructionRunsWhatIsQueued) {
  // Declared outside the block so that it outlives the pool, whose destructor has to wait for the
  // tasks still adding to it.
  std::atomic<int> ran{0};
  {
    ElasticPool pool;
    for (int i = 0; i < 10; ++i)
      pool.post([&] {
        std::this_thread::sleep_for(10ms);
        ++ran;
      });
  }
  EXPECT_EQ(ran, 10);
}

TEST(TaskPool, ProcessWidePoolRunsTasks) {
  std::promise<std::thread::id> where;
  // The id is taken inside the task, so comparing it with the caller's shows that post did not run
  // the body inline.
  task_pool().post([&] { where.set_value(std::this_thread::get_id()); });
  auto f = where.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace korv
