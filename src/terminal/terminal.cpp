#include "terminal/terminal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/utf8_text.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/store_door.hpp"
#include "core/sys_error.hpp"
#include "core/trusted_programs.hpp"
#include "core/tracked_events.hpp"
#include "terminal/output_budget.hpp"

namespace korv::terminal {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDisconnected = "sending on a disconnected channel";

void input_writer(std::shared_ptr<InputQueue> queue, process::UniqueFd stdin_fd) {
  while (auto item = queue->receive()) {
    if (auto w = files::write_all(stdin_fd.get(), *item); !w) {
      std::fprintf(stderr, "Failed to write to stdin: %s\n", w.error().c_str());
      break;
    }
    if (auto w = files::write_all(stdin_fd.get(), "\n"); !w) {
      std::fprintf(stderr, "Failed to write newline: %s\n", w.error().c_str());
      break;
    }
  }
  stdin_fd.reset();
  queue->close_receiver();
}

// One "terminal-output" event per read of at most 1024 bytes; error text is
// wrapped in red. The shell's output and error share its budget.
void output_reader(AppHandle& app, process::UniqueFd fd, bool is_stderr, std::shared_ptr<OutputBudget> budget) {
  char buffer[1024];
  for (;;) {
    budget->wait_for_room();
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string text = utf8::utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (is_stderr) text = "\x1b[31m" + text + "\x1b[0m";
    std::string payload = json::dump(Json(std::move(text)));
    auto delivered = budget->sent(payload.size());
    try {
      emit_tracked(app, "terminal-output", std::move(payload), std::move(delivered));
    } catch (...) {
    }
  }
}

// Kills the shell's whole process group, then reaps the leader (a SIGKILL is
// quick; one that does not end in time is left to the orphan reaper).
void kill_shell(std::shared_ptr<process::Child> shell) {
  if (!shell) return;
  (void)shell->kill_group(SIGKILL);
  (void)shell->wait_for(process::Clock::now() + 2s);
}

}  // namespace

Status InputQueue::send(std::string item) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return fail(std::string(kDisconnected));
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
  return {};
}

std::optional<std::string> InputQueue::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !items_.empty() || sender_gone_; });
  if (items_.empty()) return std::nullopt;
  std::string item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void InputQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
  }
  ready_.notify_all();
}

void InputQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  items_.clear();
}

namespace {

// Every look at the terminal's state passes one of these: the door of its
// store. Each of them may change the state, so each is a change.
std::unique_lock<std::mutex> held_shell(TerminalState& state) {
  store_door::change(Store::Terminal);
  return std::unique_lock(state.shell_mutex);
}

std::unique_lock<std::mutex> held_input(TerminalState& state) {
  store_door::change(Store::Terminal);
  return std::unique_lock(state.input_mutex);
}

}  // namespace

Result<std::string> spawn_terminal(AppHandle& app, TerminalState& state) {
  {
    auto lock = held_shell(state);
    kill_shell(std::exchange(state.shell, nullptr));
  }
  {
    auto lock = held_input(state);
    state.input_sender.reset();
  }
  auto queue = std::make_shared<InputQueue>();
  {
    auto lock = held_input(state);
    state.input_sender.emplace(queue);
  }

  // The shell runs whatever the user types, as the user: only from where no
  // other user could have put it.
  constexpr const char* kShell = "/bin/sh";
  if (auto judged = programs::judge_program(kShell); !judged.trusted()) {
    queue->close_receiver();
    return fail("Failed to spawn shell: {}", judged.reason);
  }
  process::SpawnOptions options{.program = kShell, .args = {"-l"}};
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;
  options.own_process_group = true;
  auto shell = process::spawn(options);
  if (!shell) {
    queue->close_receiver();
    return fail("Failed to spawn shell: {}", shell.error());
  }
  auto in = (*shell)->take_stdin();
  auto out = (*shell)->take_stdout();
  auto err = (*shell)->take_stderr();
  const char* missing = !in ? "Failed to open stdin" : !out ? "Failed to open stdout" : !err ? "Failed to open stderr" : nullptr;
  if (missing) {
    queue->close_receiver();
    kill_shell(*shell);
    return fail(std::string(missing));
  }

  auto budget = std::make_shared<OutputBudget>();
  std::thread(input_writer, queue, std::move(in)).detach();
  std::thread(output_reader, std::ref(app), std::move(out), false, budget).detach();
  {
    auto lock = held_shell(state);
    state.shell = *shell;
  }
  std::thread(output_reader, std::ref(app), std::move(err), true, std::move(budget)).detach();
  return std::string("Terminal spawned");
}

void kill_terminal(TerminalState& state) {
  std::shared_ptr<process::Child> shell;
  {
    auto lock = held_shell(state);
    shell = std::exchange(state.shell, nullptr);
  }
  kill_shell(std::move(shell));
  auto lock = held_input(state);
  state.input_sender.reset();
}

Status send_terminal_input(TerminalState& state, std::string input) {
  auto lock = held_input(state);
  if (!state.input_sender) return fail("No terminal process");
  if (auto sent = state.input_sender->send(std::move(input)); !sent) return fail("Failed to send input: {}", sent.error());
  return {};
}

Status send_terminal_control(TerminalState& state, std::string control) {
  auto lock = held_input(state);
  if (!state.input_sender) return fail("No terminal process");
  std::string byte;
  if (control == "C") byte = "\x03";
  else if (control == "D") byte = "\x04";
  else return fail("Unknown control: {}", control);
  if (auto sent = state.input_sender->send(std::move(byte)); !sent) return fail("Failed to send control: {}", sent.error());
  return {};
}

void kill_for_exit(TerminalState& state) {
  std::shared_ptr<process::Child> shell;
  {
    auto lock = held_shell(state);
    shell = std::exchange(state.shell, nullptr);
  }
  kill_shell(std::move(shell));
}

}  // namespace korv::terminal
