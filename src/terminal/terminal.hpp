#pragma once
// The terminal panel's shell: one "/bin/sh -l" at a time on plain pipes (no
// pseudo-terminal), its output and error streamed to the webview as
// "terminal-output" events, one per read. While more than 1 MiB of its
// output has not reached the page, the shell's pipes are not read
// (output_budget.hpp), so endless output blocks the shell, not the program.
//
// The shell leads a process group of its own, and the group is killed whole
// on kill_terminal, on a new spawn_terminal and when the program exits, so no
// job the shell started outlives it. The shell is reaped only after that
// kill: until then its unreaped leader keeps the group id from being reused,
// so the group signal can never reach an unrelated process.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace korv::terminal {

// One shell's input: an unbounded queue of items (a line, or a control byte)
// with one sending end (in TerminalState) and one receiver (the input writer).
class InputQueue {
 public:
  // Fails with "sending on a disconnected channel" once the receiver has gone.
  Status send(std::string item);
  // The next item; nothing once the sender has gone and the queue is empty.
  std::optional<std::string> receive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The sending end: dropping it closes the queue for the receiver, which still
// gets the items queued before.
class InputSender {
 public:
  explicit InputSender(std::shared_ptr<InputQueue> queue) : queue_(std::move(queue)) {}
  ~InputSender() {
    if (queue_) queue_->close_sender();
  }
  InputSender(InputSender&& other) noexcept = default;
  InputSender& operator=(InputSender&&) = delete;
  Status send(std::string item) { return queue_->send(std::move(item)); }

 private:
  std::shared_ptr<InputQueue> queue_;
};

struct TerminalState {
  std::mutex input_mutex;
  std::optional<InputSender> input_sender;
  std::mutex shell_mutex;
  // The current shell; the handle signals through a pidfd, never a bare pid.
  std::shared_ptr<process::Child> shell;
};

Result<std::string> spawn_terminal(AppHandle& app, TerminalState& state);
void kill_terminal(TerminalState& state);
Status send_terminal_input(TerminalState& state, std::string input);
Status send_terminal_control(TerminalState& state, std::string control);

// Kills the current shell's process group (the exit sweep).
void kill_for_exit(TerminalState& state);


}  // namespace korv::terminal

template <>
struct korv::is_managed_state<korv::terminal::TerminalState> : std::true_type {};
