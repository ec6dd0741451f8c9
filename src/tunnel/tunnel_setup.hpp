#pragma once
// The tunnel's settings: where cloudflared is and how it is fetched, the
// named tunnel's token (secret store) and public URL ("config.json"), the
// auto-start switch, and the managed mode in which an outside tool
// publishes the desktop through its control folder. Nothing is cached.
//
// cloudflared is looked for only under APPDATA (never in the working
// folder, where anyone could drop an executable that would then get the
// tunnel token), and it is fetched only from the pinned release in
// "cloudflared-release.json" of the resource folder, verified by SHA-256
// before it takes its name.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::tunnel {

std::optional<std::filesystem::path> get_cloudflared_path();
std::string normalize_public_tunnel_url(std::string_view text);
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

}  // namespace korv::tunnel
