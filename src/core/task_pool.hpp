#pragma once
// The elastic pool that runs asynchronous command bodies and other blocking
// work. It grows a thread whenever every thread is busy (bodies block on child
// processes and HTTP for seconds), and idle threads retire after a while.
#include <functional>

namespace korv {

class TaskPool {
 public:
  virtual ~TaskPool() = default;
  virtual void post(std::function<void()> task) = 0;
};

// The process-wide pool.
TaskPool& task_pool();

}  // namespace korv
