#pragma once
// The tunnel's settings: where cloudflared is and how it is fetched, the
// named tunnel's token (secret store) and public URL ("config.json"), the
// auto-start switch, and the managed mode in which an outside tool
// publishes the desktop through its control folder. Nothing is cached.
//
// cloudflared gets the tunnel's token, so it is run only from where no one
// but root and this user could have put it (core/trusted_programs.hpp): the
// program's own copy,
// `bin/cloudflared` in the data folder; then `Korvane/cloudflared.exe`
// below an absolute APPDATA, where that is set; then `cloudflared` in a
// folder of PATH that, like every folder above it, no one else may write
// (never a relative entry, which names the working folder). It is fetched
// only from the pinned release in "cloudflared-release.json" of the resource
// folder, verified by SHA-256 before it takes its name.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::tunnel {

// The answer of tunnel_download when the installation pins no release.
inline constexpr std::string_view kInstallHint =
    "This installation does not download cloudflared. Install it with Cloudflare's cloudflared package for your "
    "system (on Debian or Ubuntu: add Cloudflare's package repository from https://pkg.cloudflare.com and run "
    "\"sudo apt install cloudflared\"), then check again.";
// The answer of a start whose stored named-tunnel token cannot reach
// cloudflared (its environment ends a text at a NUL byte).
inline constexpr std::string_view kUnusableToken =
    "The saved named-tunnel token holds a NUL byte and cannot be used. Save the token again in Settings.";

std::optional<std::filesystem::path> get_cloudflared_path();
std::string normalize_public_tunnel_url(std::string_view text);
// The stored token as it reads, a NUL byte included (a start refuses such a
// token); empty when none is saved or the store cannot be read.
std::string get_named_tunnel_token();
std::string get_named_tunnel_public_url();
bool get_tunnel_auto_start_enabled();
Status set_tunnel_auto_start_enabled(bool enabled);
std::optional<std::filesystem::path> managed_mobile_control_dir();
std::optional<std::string> managed_mobile_url();
// The "enabled" of "mobile.json" when it is a boolean, else false.
bool managed_mobile_enabled();

Json tunnel_check();
Result<Json> tunnel_download();
Json tunnel_get_named_config();
Result<Json> tunnel_save_named_token(std::string token);
Json tunnel_clear_named_token();
Result<Json> tunnel_save_named_public_url(std::string public_url);

namespace testing {
// Replaces PATH for the search of cloudflared (nullopt: PATH again).
void set_search_path(std::optional<std::string> path);
}  // namespace testing

}  // namespace korv::tunnel
