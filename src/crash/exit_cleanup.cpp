#include "crash/exit_cleanup.hpp"

#include <array>
#include <mutex>
#include <vector>

#include "core/exit_gate.hpp"
#include "logs/lifecycle_log.hpp"

namespace korv::exit_cleanup {
namespace {

std::mutex hooks_mutex;
std::array<std::vector<std::function<void()>>, 5> hooks;

void run_step(StopStep step) {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard lock(hooks_mutex);
    copy = hooks[static_cast<std::size_t>(step)];
  }
  for (auto& hook : copy) {
    // A failing step never keeps the next one from running.
    try {
      hook();
    } catch (...) {
    }
  }
}

}  // namespace

void add_stop_hook(StopStep step, std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex);
  hooks[static_cast<std::size_t>(step)].push_back(std::move(hook));
}

void run_stop_sequence(StopSequence sequence) {
  exit_gate::begin_exit();
  run_step(StopStep::Terminal);
  run_step(StopStep::Tunnel);
  run_step(StopStep::NodeChildren);
  if (sequence == StopSequence::ExitEvent) {
    run_step(StopStep::Agent);
    run_step(StopStep::Bridge);
  } else {
    run_step(StopStep::Bridge);
    run_step(StopStep::Agent);
  }
}

void stop_app_children_for_exit() { run_stop_sequence(StopSequence::ExitCleanup); }

ExitCleanup::~ExitCleanup() {
  auto callback = std::move(callback_);
  callback_ = nullptr;
  if (!callback) return;
  try {
    callback();
  } catch (...) {
  }
}

std::shared_ptr<ExitCleanup> make_app_exit_cleanup() {
  return std::make_shared<ExitCleanup>([] {
    logs::append_app_lifecycle_event("updater-resource-cleanup", Json::object());
    stop_app_children_for_exit();
  });
}

}  // namespace korv::exit_cleanup
