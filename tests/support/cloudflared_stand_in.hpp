#pragma once
// The stand-in cloudflared (cloudflared_stand_in/main.cpp) as the tunnel
// finds it: "cloudflared.exe" in a folder, with its script and the files it
// writes beside it.
#include <filesystem>
#include <string>

#include "core/json.hpp"

namespace korv::test {

// Copies the stand-in in as <folder>/<name> (the Windows "cloudflared.exe",
// or "cloudflared" as a Linux install names it), removing what an earlier
// run left there (its calls, script and output files).
void install_cloudflared_stand_in(const std::filesystem::path& folder, const std::string& name = "cloudflared.exe");
// Writes the script the next run follows.
void script_cloudflared(const std::filesystem::path& folder, const Json& script);
// The process id of the latest run, once its call is written whole; -1 before.
int last_cloudflared_pid(const std::filesystem::path& folder);

}  // namespace korv::test
