#pragma once
// Runs a body in a forked child and hands back what it reports: for code that
// changes process-wide state for good (APP_EXITING, the crash hook, a
// descriptor limit).
#include <functional>
#include <map>
#include <string>

#include "core/process.hpp"
#include "core/result.hpp"

namespace korv::test {

// The body returns "" when all is well, else a description of what was wrong.
// A child that dies reports how.
std::string in_child(const std::function<std::string()>& body);

// Makes the calling process die (SIGSYS, no clean-up) at its next rename of
// any kind: a kill at the moment a writer would put its temporary in place.
// For a child of in_child only. False when the system refuses the filter.
bool die_at_rename();
// The same at its next call of the system call `nr` (for a kill at an exact
// step of a writer: __NR_ftruncate, ...).
bool die_at_syscall(long nr);

// Whether the tracer that run_self_killed_at_rename needs is installed.
bool rename_tracer_installed();
// This test program started again with `env` added and no test selected (so
// only a start-up hook of the test's runs), under the tracer, which kills it
// with SIGKILL at its `nth` rename and then ends as it did: a kill at one
// chosen rename of a writer.
Result<process::ExitStatus> run_self_killed_at_rename(int nth, const std::map<std::string, std::string>& env);

}  // namespace korv::test
