#pragma once
// The running agent child of streamed turns.
//
// AGENT_PID and AGENT_STDIN name the child started last: stop_agent kills it
// and interrupt_agent writes to its standard input. A turn started while
// another runs takes both slots over (the earlier child's standard input is
// closed then) and the earlier child is read by its own turn to the end.
// Every agent child, not only the last, is also kept in the exit list until it
// has ended, so the exit sweep stops all of them; a turn ending clears the
// slots only while they still hold its own child.
//
// The slots hold the child itself, and signals go through its pidfd, so a
// process id that the system has handed out again is never hit.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace korv::chat::agent_process {

// Enters a started child in the exit list, then AGENT_PID, then AGENT_STDIN
// (one lock after the other; turns adopting at once take the two slots in the
// same order, so both name the same child afterwards). False once shutdown has begun: nothing is
// entered, and the caller ends the child.
bool adopt(const std::shared_ptr<process::Child>& child);

// The turn of this child has its result: each slot still holding this child
// is emptied (closing its standard input), and it leaves the exit list.
void release(const std::shared_ptr<process::Child>& child);

// The child has ended but its turn failed: it leaves the exit list; the
// slots keep it until the next turn replaces it.
void forget(const std::shared_ptr<process::Child>& child);

// Writes the whole line to the standard input held in AGENT_STDIN.
// "No agent process is running" when the slot is empty;
// "Failed to write to agent stdin: {}" when the write fails, "timed out"
// when the child has not taken the line within half a second (a line cut
// short closes the child's standard input).
Status write_line(std::string_view line);

// Kills the child in AGENT_PID (SIGKILL, nothing waited for); the slot keeps
// it. Nothing happens when the slot is empty.
void kill_current();

// The exit sweep: empties the exit list and kills every child that was in it.
void kill_all_for_exit();

// What the slots hold now.
std::optional<std::uint32_t> agent_pid();
bool agent_stdin_held();
// The process id of the child whose standard input AGENT_STDIN holds.
std::optional<std::uint32_t> agent_stdin_pid();
// Children in the exit list.
std::vector<pid_t> running_pids();

}  // namespace korv::chat::agent_process
