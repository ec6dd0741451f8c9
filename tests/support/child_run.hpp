#pragma once
// Runs a body in a forked child and hands back what it reports: for code that
// changes process-wide state for good (APP_EXITING, the crash hook, a
// descriptor limit).
#include <functional>
#include <string>

namespace korv::test {

// The body returns "" when all is well, else a description of what was wrong.
// A child that dies reports how.
std::string in_child(const std::function<std::string()>& body);

// Makes the calling process die (SIGSYS, no clean-up) at its next rename of
// any kind: a kill at the moment a writer would put its temporary in place.
// For a child of in_child only. False when the system refuses the filter.
bool die_at_rename();

}  // namespace korv::test
