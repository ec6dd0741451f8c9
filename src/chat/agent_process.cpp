#include "chat/agent_process.hpp"

#include <algorithm>
#include <mutex>

#include "core/exit_gate.hpp"

namespace korv::chat::agent_process {
namespace {

using ChildPtr = std::shared_ptr<process::Child>;

constexpr auto kWriteLimit = std::chrono::milliseconds(500);

struct Slot {
  std::mutex mutex;
  ChildPtr child;
};

// Never destroyed: readers on pool threads may touch them during static
// destruction.
Slot& pid_slot() {
  static auto* slot = new Slot();
  return *slot;
}
Slot& stdin_slot() {
  static auto* slot = new Slot();
  return *slot;
}

// Taken by adopt and release around their slot steps (never with a slot
// lock held first), so the two slots change in the same order for everyone.
std::mutex& pairing_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

struct Running {
  std::mutex mutex;
  std::vector<ChildPtr> children;
};
Running& running() {
  static auto* r = new Running();
  return *r;
}

void drop_from_running(const ChildPtr& child) {
  auto& r = running();
  std::lock_guard lock(r.mutex);
  std::erase(r.children, child);
}

}  // namespace

bool adopt(const ChildPtr& child) {
  // The exit list shares the gate with the sweep: a child entered here is
  // either seen by the sweep or refused.
  const bool entered = exit_gate::register_if_running([&] {
    auto& r = running();
    std::lock_guard lock(r.mutex);
    r.children.push_back(child);
  });
  if (!entered) return false;
  std::unique_lock pairing(pairing_mutex());
  {
    auto& s = pid_slot();
    std::lock_guard lock(s.mutex);
    s.child = child;
  }
  ChildPtr replaced;
  {
    auto& s = stdin_slot();
    std::lock_guard lock(s.mutex);
    replaced = std::exchange(s.child, child);
  }
  pairing.unlock();
  if (replaced && replaced != child) replaced->close_stdin();
  return true;
}

void release(const ChildPtr& child) {
  std::unique_lock pairing(pairing_mutex());
  {
    auto& s = pid_slot();
    std::lock_guard lock(s.mutex);
    if (s.child == child) s.child.reset();
  }
  bool held = false;
  {
    auto& s = stdin_slot();
    std::lock_guard lock(s.mutex);
    if (s.child == child) {
      s.child.reset();
      held = true;
    }
  }
  pairing.unlock();
  if (held) child->close_stdin();
  drop_from_running(child);
}

void forget(const ChildPtr& child) { drop_from_running(child); }

Status write_line(std::string_view line) {
  auto& s = stdin_slot();
  std::lock_guard lock(s.mutex);
  if (!s.child) return fail("No agent process is running");
  // Runs on the window's thread: a child that does not read must not freeze it.
  if (auto written = s.child->write_stdin(line, process::Clock::now() + kWriteLimit); !written)
    return fail("Failed to write to agent stdin: {}", written.error());
  return {};
}

void kill_current() {
  ChildPtr child;
  {
    auto& s = pid_slot();
    std::lock_guard lock(s.mutex);
    child = s.child;
  }
  if (child) (void)child->kill(SIGKILL);
}

void kill_all_for_exit() {
  std::vector<ChildPtr> children;
  {
    auto& r = running();
    std::lock_guard lock(r.mutex);
    children.swap(r.children);
  }
  for (auto& child : children) (void)child->kill(SIGKILL);
}

std::optional<std::uint32_t> agent_pid() {
  auto& s = pid_slot();
  std::lock_guard lock(s.mutex);
  if (!s.child) return std::nullopt;
  return static_cast<std::uint32_t>(s.child->pid());
}

bool agent_stdin_held() {
  auto& s = stdin_slot();
  std::lock_guard lock(s.mutex);
  return s.child != nullptr;
}

std::optional<std::uint32_t> agent_stdin_pid() {
  auto& s = stdin_slot();
  std::lock_guard lock(s.mutex);
  if (!s.child) return std::nullopt;
  return static_cast<std::uint32_t>(s.child->pid());
}

std::vector<pid_t> running_pids() {
  auto& r = running();
  std::lock_guard lock(r.mutex);
  std::vector<pid_t> pids;
  for (auto& c : r.children) pids.push_back(c->pid());
  return pids;
}

}  // namespace korv::chat::agent_process
