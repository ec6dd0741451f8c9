#include "tunnel/tunnel_setup.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/resource_dir.hpp"
#include "app/utf8_text.hpp"
#include "core/caller_name.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/unicode_space.hpp"
#include "data/config_store.hpp"
#include "platform/crypto.hpp"
#include "platform/secrets/secret_store.hpp"

namespace korv::tunnel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTokenAccount = "cloudflare_tunnel_token";
constexpr std::string_view kReleaseFile = "cloudflared-release.json";

using unicode::trimmed;

// A JSON document of a file, byte-order marks skipped; nothing on any failure.
std::optional<Json> read_json_file(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  auto doc = Json::parse(s, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<fs::path> appdata_folder() {
  const char* appdata = std::getenv("APPDATA");
  if (!appdata || !*appdata) return std::nullopt;
  return fs::path(appdata) / "Korvane";
}

// Paths and tool messages go into JSON answers: never as invalid UTF-8.
std::string path_text(const fs::path& p) { return app::utf8_lossy(p.native()); }

// The lower-case hex SHA-256 of a file read in pieces; nothing when unreadable.
std::optional<std::string> file_sha256_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  crypto::Sha256 digest;
  std::string buffer(1 << 16, '\0');
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  if (in.bad()) return std::nullopt;
  return digest.finish_hex();
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// PowerShell single-quoted string: quotes doubled.
std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

std::optional<fs::path> get_cloudflared_path() {
  if (auto folder = appdata_folder()) {
    std::error_code ec;
    auto candidate = *folder / "cloudflared.exe";
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) return candidate;
  }
  process::SpawnOptions o{.program = "cmd", .args = {"/C", "where cloudflared"}};
  auto out = process::run(o, process::Clock::now() + std::chrono::seconds(10));
  if (!out || !out->status.success()) return std::nullopt;
  std::string line = trimmed(out->out);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = trimmed(line);
  if (line.empty()) return std::nullopt;
  return fs::path(line);
}

std::string normalize_public_tunnel_url(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty() || t.starts_with("http://") || t.starts_with("https://")) return t;
  return "https://" + t;
}

std::string get_named_tunnel_token() {
  auto value = secrets::store().get(kTokenAccount);
  if (!value || !*value) return {};
  // Saved before saves refused it: cloudflared's environment cannot carry
  // it, so the tunnel runs as if no token were saved.
  if (!paths::usable(**value)) {
    std::fprintf(stderr, "[Tunnel] The saved named-tunnel token holds a NUL byte and is left out; save it again\n");
    return {};
  }
  return **value;
}

std::optional<fs::path> managed_mobile_control_dir() {
  const char* data = std::getenv("ProgramData");
  if (!data) return std::nullopt;
  return fs::path(data) / "Korvane" / "Connections" / "control";
}

std::optional<std::string> managed_mobile_url() {
  auto dir = managed_mobile_control_dir();
  if (!dir) return std::nullopt;
  auto doc = read_json_file(*dir / "desktop.json");
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("mobilePublicUrl");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  auto url = it->get<std::string>();
  if (!url.starts_with("https://")) return std::nullopt;
  return url;
}

bool managed_mobile_enabled() {
  auto dir = managed_mobile_control_dir();
  if (!dir) return false;
  auto doc = read_json_file(*dir / "mobile.json");
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("enabled");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

std::string get_named_tunnel_public_url() {
  if (auto managed = managed_mobile_url()) return *managed;
  auto config = data::read_raw_config();
  if (!config || !config->is_object()) return {};
  auto it = config->find("cloudflareTunnelPublicUrl");
  return it != config->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool get_tunnel_auto_start_enabled() {
  auto config = data::read_raw_config();
  if (!config || !config->is_object()) return false;
  auto it = config->find("cloudflareTunnelAutoStart");
  return it != config->end() && it->is_boolean() && it->get<bool>();
}

Status set_tunnel_auto_start_enabled(bool enabled) {
  if (managed_mobile_url()) {
    auto dir = managed_mobile_control_dir();
    if (!dir) return fail("Connection control directory unavailable");
    if (auto st = data::atomic_write_file(*dir / "mobile.json", json::dump(Json{{"enabled", enabled}})); !st) return st;
  }
  return data::update_config([&](Json& c) -> Status {
    c["cloudflareTunnelAutoStart"] = enabled;
    return {};
  });
}

Json tunnel_get_named_config() {
  const bool managed = managed_mobile_url().has_value();
  return Json{{"autoStart", get_tunnel_auto_start_enabled()},
              {"hasToken", managed || !trimmed(get_named_tunnel_token()).empty()},
              {"managedExternally", managed},
              {"publicUrl", get_named_tunnel_public_url()}};
}

Result<Json> tunnel_save_named_token(std::string token) {
  const std::string value = trimmed(token);
  if (value.empty()) return fail("Token is empty. Paste the Cloudflare tunnel token from the dashboard.");
  // It reaches cloudflared in its environment, which ends a text at a NUL.
  if (auto checked = names::check_no_nul("tunnel token", value); !checked) return fail(std::move(checked.error()));
  if (auto st = secrets::store().set(kTokenAccount, value); !st) return fail("Failed to save tunnel token: {}", st.error());
  return tunnel_get_named_config();
}

Json tunnel_clear_named_token() {
  (void)secrets::store().remove(kTokenAccount);
  return tunnel_get_named_config();
}

Result<Json> tunnel_save_named_public_url(std::string public_url) {
  const std::string url = normalize_public_tunnel_url(public_url);
  if (auto st = data::update_config([&](Json& c) -> Status {
        c["cloudflareTunnelPublicUrl"] = url;
        return {};
      });
      !st)
    return fail(std::move(st.error()));
  return tunnel_get_named_config();
}

Json tunnel_check() {
  if (auto path = get_cloudflared_path()) return Json{{"found", true}, {"path", path_text(*path)}};
  return Json{{"found", false}};
}

Result<Json> tunnel_download() {
  auto folder = appdata_folder();
  if (!folder) return fail("mkdir failed: APPDATA is not set");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail("mkdir failed: {}", ec.message());

  auto resources = app::resource_dir();
  auto release = resources ? read_json_file(*resources / kReleaseFile) : std::nullopt;
  if (!release || !release->is_object() || !(*release)["url"].is_string() || !(*release)["sha256"].is_string())
    return fail("Download failed: the installation names no cloudflared release");
  const std::string url = (*release)["url"].get<std::string>();
  const std::string sha256 = lower_ascii((*release)["sha256"].get<std::string>());

  const fs::path target = *folder / "cloudflared.exe";
  const fs::path partial = *folder / fmt::format("cloudflared.exe.partial-{}", ::getpid());
  fs::remove(partial, ec);
  process::SpawnOptions o{.program = "powershell",
                          .args = {"-NoProfile", "-NonInteractive", "-Command",
                                   fmt::format("Invoke-WebRequest -Uri {} -OutFile {} -UseBasicParsing", ps_quote(url),
                                               ps_quote(path_text(partial)))}};
  auto out = process::run(o);
  if (!out) return fail("PowerShell error: {}", out.error());
  auto discard = [&] { fs::remove(partial, ec); };
  if (!out->status.success()) {
    discard();
    return fail("Download failed: {}", app::utf8_lossy(out->err));
  }
  if (file_sha256_hex(partial) != sha256) {
    discard();
    return fail("Download failed: checksum mismatch");
  }
  fs::permissions(partial, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::rename(partial, target, ec);
  if (ec) {
    discard();
    return fail("Download failed: {}", ec.message());
  }
  return Json{{"path", path_text(target)}, {"success", true}};
}

}  // namespace korv::tunnel
