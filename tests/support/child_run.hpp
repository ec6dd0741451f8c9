#pragma once
// Runs a body in a forked child and hands back what it reports: for code that
// changes process-wide state for good (APP_EXITING, the crash hook, a
// descriptor limit).
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/process.hpp"
#include "core/result.hpp"

namespace korv::test {

// The body returns "" when all is well, else a description of what was wrong.
// A child that dies reports how.
std::string in_child(const std::function<std::string()>& body);

// The same in a process that is the first of a pid namespace of its own
// (root has the right itself; anyone else gets it in a user namespace): the
// ids its body's children get are that namespace's, and nothing else forks
// there, so the last id handed out (/proc/sys/kernel/ns_last_pid, writable
// there) decides the next one.
std::string in_own_pid_namespace(const std::function<std::string()>& body);

// The same, with the child stopped at the first open or openat whose path
// holds `marker`, before the system resolves that path, while `at_open` runs
// here: whatever it changes in the file system is what the call then finds.
// The body must keep to one thread and report little (the report waits in a
// pipe until the child has ended).
std::string in_child_pausing_at_open(std::string_view marker, const std::function<void()>& at_open,
                                     const std::function<std::string()>& body);

// The same at the child's `nth` look at a path that holds `marker` (counted
// from 1 over open, openat, openat2, newfstatat and statx): `at_call` runs
// just before that call resolves its path, so whatever the call before it
// found there, this one finds what `at_call` left. `at_call` does not run
// when the child makes fewer such calls.
std::string in_child_pausing_at_look(std::string_view marker, int nth, const std::function<void()>& at_call,
                                     const std::function<std::string()>& body);

// Makes the calling process die (SIGSYS, no clean-up) at its next rename of
// any kind: a kill at the moment a writer would put its temporary in place.
// For a child of in_child only. False when the system refuses the filter.
bool die_at_rename();
// The same at its next call of the system call `nr` (for a kill at an exact
// step of a writer: __NR_ftruncate, ...).
bool die_at_syscall(long nr);

// Makes every later rename of the calling process fail with `error`: a
// writer's last step refused. For a child of in_child only.
bool fail_renames(int error);

// Makes every later call of the system call `nr` of the calling process
// fail with `error` (EIO, ENOSPC: a disk that fails or is full at that step).
// For a child of in_child only. False when the system refuses the filter.
bool fail_syscall(long nr, int error);

// Makes the calling process's exchange renames (renameat2 with
// RENAME_EXCHANGE) fail with EINVAL, as on a file system without them; other
// renames go through. False when the system refuses the filter.
bool refuse_rename_exchange();
// The same for every renameat2 that has any flag (RENAME_NOREPLACE too), as
// on a file system that takes none; plain renames go through.
bool refuse_rename_flags();
// Makes the calling process's hard links (link, linkat) fail with EPERM, as
// on a file system that has none (FAT, many FUSE file systems). False when
// the system refuses the filter.
bool refuse_hard_links();

// Makes the calling thread die (SIGKILL, no clean-up) at its `nth` call of
// one kind, counted from 1: a kill in the middle of a copy. Calls before it
// go through as usual; copy_file_range is refused (EXDEV, as between file
// systems it cannot join), so a file's data goes through pwrite, where it
// is counted. For a child of in_child only, on x86-64; false elsewhere or
// when the system refuses the filter.
enum class CopyStep {
  NewFile,    // a file created (open or openat with O_CREAT)
  DataWrite,  // a pwrite of a file's data
  Write,      // a write of any descriptor (a save's record grows by writes)
};
bool die_at(CopyStep step, int nth);

// Whether the tracer that run_self_killed_at_rename needs is installed.
bool rename_tracer_installed();
// This test program started again with `env` added and no test selected (so
// only a start-up hook of the test's runs), under the tracer, which kills it
// with SIGKILL at its `nth` rename and then ends as it did: a kill at one
// chosen rename of a writer.
Result<process::ExitStatus> run_self_killed_at_rename(int nth, const std::map<std::string, std::string>& env);
// The same at the `nth` call of the system call `syscall` ("renameat2",
// "unlinkat"), killed as it is entered, so the call itself never runs.
Result<process::ExitStatus> run_self_killed_at(const std::string& syscall, int nth,
                                               const std::map<std::string, std::string>& env);

}  // namespace korv::test
