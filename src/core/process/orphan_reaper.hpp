#pragma once
// Reaps children whose Child object went away while they still ran, so no
// zombie is left behind (openers and other fire-and-forget children).
#include <sys/types.h>

namespace korv::process {

// Takes ownership of pidfd (-1 when there is none: the pid is polled).
void adopt_orphan(pid_t pid, int pidfd);

}  // namespace korv::process
