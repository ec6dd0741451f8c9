#include "startup/context_thread.hpp"

#include <pthread.h>

#include <exception>
#include <string>

#include "crash/crash_hook.hpp"

namespace korv::startup {
namespace {

struct Job {
  const std::function<void()>* body;
  std::string error;
  bool failed = false;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    (*job->body)();
  } catch (const std::exception& e) {
    job->failed = true;
    job->error = e.what();
  } catch (...) {
    job->failed = true;
    job->error = "unknown panic";
  }
  return nullptr;
}

}  // namespace

Status run_on_context_thread(const std::function<void()>& body) {
  Job job{&body, {}, false};
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE) == 0 &&
                 pthread_create(&thread, &attr, &run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) crash::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failed) return fail(std::move(job.error));
  return {};
}

}  // namespace korv::startup
