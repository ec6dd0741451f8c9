#pragma once
// The guard: a small process, forked once with the first child, that holds
// one end of a socket pair and a pidfd of every child the runner starts. When
// this process ends, however it ends (SIGKILL included, where no handler of
// ours runs), the kernel closes our end, and the guard kills every child that
// still runs, and the process group of a child that leads one while any
// member of it runs (a shell's background job outlives the shell), before it
// exits itself. It is named "korv-guard", leads a session of its own and
// ignores the termination and terminal signals, so what is aimed at the
// program by name or at its process group (SIGKILL included) does not take
// the guard along.
//
// A pidfd never names a reused pid, so a child reaped here long ago is never
// confused with a newer process. The guard does not depend on the thread that
// spawned a child staying alive. The runner adds PR_SET_PDEATHSIG as a
// second line, for when the guard itself is gone: it forks such children on
// a thread that lives as long as the program, since that signal fires when
// the forking thread ends.
#include <sys/types.h>

namespace korv::process {

// Hands a running child's pidfd to the guard (a duplicate travels; the
// caller keeps its own). Starts the guard when it is not running yet.
void guard_child(pid_t pid, int pidfd);

}  // namespace korv::process
