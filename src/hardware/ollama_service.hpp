#pragma once
// Starting the local engine when none answers. The engine runs "serve" with
// its output appended to "server.log" in the managed folder; once started it
// belongs to nobody: the program never waits for it or stops it, and it keeps
// running after the program ends (it is not one of the children stopped at
// exit).
#include <chrono>
#include <string>

#include "core/result.hpp"

namespace korv::hardware {

// "already_running", "started" or a setup failure.
Result<std::string> ensure_ollama_running_sync();
// An engine answers, or a working executable is found; the "port_not_ours"
// failure while another user's program holds the engine's port.
Result<bool> is_ollama_installed();

Result<std::string> ensure_ollama_running_command();
// is_ollama_installed; false when it ends without an answer.
Result<bool> check_ollama_installed_command();

namespace testing {
// The start's time limit (45 s) and its pause between probes (500 ms).
void set_startup_timing(std::chrono::milliseconds limit, std::chrono::milliseconds pause);
}  // namespace testing

}  // namespace korv::hardware
