#include "app/dispatcher.hpp"

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace korv::app {
namespace {

// A body that throws still answers its call, with the exception's text.
Result<std::string> run_guarded(const Command& command, const IpcCall& call, AppHandle& app) {
  try {
    CallArgs args(call, app);
    return command.run(args);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  } catch (...) {
    return fail("command {} failed", command.name);
  }
}

}  // namespace

// The calls waiting in each lane; a lane with calls has one pool task
// running them in turn.
struct Dispatcher::Lanes {
  struct Lane {
    std::deque<std::function<void()>> waiting;
    bool draining = false;
  };
  std::mutex mutex;
  std::map<std::string, Lane, std::less<>> lanes;

  // Runs the lane's calls until none waits.
  static void drain(const std::shared_ptr<Lanes>& self, const std::string& name) {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(self->mutex);
        Lane& lane = self->lanes[name];
        if (lane.waiting.empty()) {
          lane.draining = false;
          return;
        }
        next = std::move(lane.waiting.front());
        lane.waiting.pop_front();
      }
      next();
    }
  }
};

Dispatcher::Dispatcher(const CommandTable& table, AppHandle& app, DispatcherOptions options)
    : table_(table), app_(app), options_(std::move(options)), lanes_(std::make_shared<Lanes>()) {
  if (!options_.pool) options_.pool = &task_pool();
}

bool Dispatcher::dispatch(IpcCall&& call) {
  if (call.command == "has_pin" && options_.has_pin) {
    bool value = false;
    try {
      value = options_.has_pin();
    } catch (...) {
    }
    call.answer(std::string(value ? "true" : "false"));
    return true;
  }
  const Command* command = table_.find(call.command);
  if (!command) return false;

  if (command->mode == CommandMode::Sync && !command->off_loop) {
    auto result = run_guarded(*command, call, app_);
    call.answer(std::move(result));
    return true;
  }
  auto owned = std::make_shared<IpcCall>(std::move(call));
  auto run = [owned, command, &app = app_] {
    auto result = run_guarded(*command, *owned, app);
    owned->answer(std::move(result));
  };
  if (command->lane.empty()) {
    options_.pool->post(std::move(run));
    return true;
  }
  bool start = false;
  {
    std::lock_guard lock(lanes_->mutex);
    auto& lane = lanes_->lanes[command->lane];
    lane.waiting.push_back(std::move(run));
    start = !std::exchange(lane.draining, true);
  }
  if (start) options_.pool->post([lanes = lanes_, name = command->lane] { Lanes::drain(lanes, name); });
  return true;
}

bool Dispatcher::invoke(IpcCall&& call) {
  // Present counts, even with an empty value.
  if (!std::getenv("KORV_STARTUP_DIAGNOSTICS")) return dispatch(std::move(call));
  std::string name = call.command;  // the call moves into the dispatcher
  diagnostic("begin", name);
  bool handled = dispatch(std::move(call));
  diagnostic("returned", name);
  return handled;
}

void Dispatcher::diagnostic(std::string_view what, std::string_view command) const {
  std::string line = fmt::format("[native-dispatch] {} {}", what, command);
  if (options_.diagnostics_sink) {
    options_.diagnostics_sink(line);
    return;
  }
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace korv::app
