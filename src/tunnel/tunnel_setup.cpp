#include "tunnel/tunnel_setup.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/caller_name.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/resource_dir.hpp"
#include "core/surrounding_places.hpp"
#include "core/bounded_read.hpp"
#include "core/trusted_programs.hpp"
#include "core/unicode_space.hpp"
#include "core/utf8_text.hpp"
#include "data/config_store.hpp"
#include "data/data_folder.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/pinned_download.hpp"
#include "platform/secrets/secret_store.hpp"

namespace korv::tunnel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTokenAccount = "cloudflare_tunnel_token";
constexpr std::string_view kReleaseFile = "cloudflared-release.json";
// The program's own copy, below the data folder.
const fs::path kOwnCopy = fs::path("bin") / "cloudflared";

using unicode::trimmed;

// A JSON document of a file, byte-order marks skipped; nothing on any failure
// (a FIFO, a device or a file past the limit among them, never waited on).
constexpr std::size_t kSettingFileLimit = 1 << 20;
std::optional<Json> read_json_file(const fs::path& path) {
  auto text = files::read_regular_file(path, kSettingFileLimit);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  auto doc = Json::parse(s, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// The folder of the Windows installation's copy: `Korvane` below APPDATA, only
// when that passes the rule for places the surroundings name.
std::optional<fs::path> appdata_folder() {
  auto appdata = places::named_place("APPDATA");
  if (!appdata) return std::nullopt;
  return *appdata / "Korvane";
}

// Paths and tool messages go into JSON answers: never as invalid UTF-8.
std::string path_text(const fs::path& p) { return utf8::utf8_lossy(p.native()); }

std::mutex search_path_mutex;
std::optional<std::string> search_path_override;  // tests

std::string search_path() {
  {
    std::lock_guard lock(search_path_mutex);
    if (search_path_override) return *search_path_override;
  }
  return programs::process_search_path();
}

bool trusted_program(const fs::path& path) { return programs::judge_program(path).trusted(); }

// `name` in the first folder of the search path where it is a trusted
// program.
std::optional<fs::path> find_trusted_on_path(std::string_view name) {
  return programs::find_on_path(name, search_path()).found;
}

}  // namespace

std::optional<fs::path> get_cloudflared_path() {
  if (auto data = data::data_dir()) {
    const fs::path own = *data / kOwnCopy;
    if (trusted_program(own)) return own;
  }
  // The other platform's install place, where its variable is set: judged
  // like every other candidate, since cloudflared is given the tunnel's token.
  if (auto folder = appdata_folder()) {
    auto candidate = *folder / "cloudflared.exe";
    if (trusted_program(candidate)) return candidate;
  }
  if (auto found = find_trusted_on_path("cloudflared")) return found;
  // The command interpreter's own search, where there is one that only root
  // and this user can change; its answer is judged like a PATH entry.
  auto cmd = find_trusted_on_path("cmd");
  if (!cmd) return std::nullopt;
  process::SpawnOptions o{.program = cmd->string(), .args = {"/C", "where cloudflared"}};
  o.stderr_mode = process::Stdio::Null;
  auto out = process::run(o, process::Clock::now() + std::chrono::seconds(10));
  if (!out || !out->status.success()) return std::nullopt;
  std::string line = trimmed(utf8::utf8_lossy(out->out));
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = trimmed(line);
  if (line.empty() || !trusted_program(line)) return std::nullopt;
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
  return **value;
}

std::optional<fs::path> managed_mobile_control_dir() {
  auto data = places::named_place("ProgramData");
  if (!data) return std::nullopt;
  return *data / "Korvane" / "Connections" / "control";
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

namespace {

// Why each cloudflared that lies where one is looked for was not taken, as
// "Passed over {path}: {why}" (or "Passed over the PATH entry ...", for one
// in the working folder that an empty, "." or relative entry names) joined
// by "; "; empty when none lies there.
std::string why_passed_over() {
  std::vector<fs::path> candidates;
  if (auto data = data::data_dir()) candidates.push_back(*data / kOwnCopy);
  if (auto folder = appdata_folder()) candidates.push_back(*folder / "cloudflared.exe");
  for (auto& candidate : programs::path_candidates("cloudflared", search_path())) candidates.push_back(std::move(candidate));
  std::string reasons;
  for (const auto& candidate : candidates) {
    const auto judged = candidate.is_absolute() ? programs::judge_program(candidate) : programs::Judgement{};
    std::string why;
    if (!candidate.is_absolute()) {
      if (auto relative = programs::passed_over_reason(candidate, judged)) why = "Passed over " + *relative;
    } else if (judged.kind != programs::Judgement::Missing && !judged.trusted()) {
      why = fmt::format("Passed over {}: {}", path_text(candidate), judged.reason);
    }
    if (why.empty()) continue;
    if (!reasons.empty()) reasons += "; ";
    reasons += why;
  }
  return reasons;
}

}  // namespace

Json tunnel_check() {
  if (auto path = get_cloudflared_path()) return Json{{"found", true}, {"path", path_text(*path)}};
  if (auto why = why_passed_over(); !why.empty()) return Json{{"found", false}, {"reason", why}};
  return Json{{"found", false}};
}

namespace {

std::string fetch_failure_text(const http::FetchFailure& f) {
  switch (f.fault) {
    case http::FetchFault::NoAnswer:
      return fmt::format("Download failed: {}", utf8::utf8_lossy(f.message));
    case http::FetchFault::HttpStatus:
      return fmt::format("Download failed: HTTP {}", http::status_text(f.status));
    case http::FetchFault::OpenFailed:
    case http::FetchFault::SyncFailed:
      return fmt::format("Download failed: {}", std::strerror(f.err));
    case http::FetchFault::Interrupted:
      return fmt::format("Download failed: {}", f.err ? std::string(std::strerror(f.err)) : utf8::utf8_lossy(f.message));
    case http::FetchFault::ShortBody:
    case http::FetchFault::Incomplete:
      return "Download failed: the download ended early";
    case http::FetchFault::DigestMismatch:
      break;
  }
  return "Download failed: checksum mismatch";
}

}  // namespace

Result<Json> tunnel_download() {
  const auto resources = resources::resource_dir();
  const auto read = http::read_pinned_release_file(resources, kReleaseFile);
  if (!read) return fail("{} cannot be read: {}", path_text(*resources / kReleaseFile), utf8::utf8_lossy(read.error()));
  const auto& release = *read;
  if (!release) return fail(std::string(kInstallHint));
  auto data = data::data_dir();
  if (!data) return fail("Download failed: {}", data.error());
  const fs::path target = *data / kOwnCopy;
  const fs::path folder = target.parent_path();
  if (auto made = files::create_dirs(folder); !made) return fail("mkdir failed: {}", made.error());
  // A copy in a folder that others may change would never be run.
  if (!programs::judge_folder(folder).trusted())
    return fail("Download failed: other users may change {}, and cloudflared is not run from there", path_text(folder));

  const fs::path partial = folder / fmt::format(".cloudflared-{}.download", files::random_name_part());
  auto fetched = http::fetch_pinned(*release, partial, 0700, http::FetchLimits{.idle = std::chrono::seconds(60)});
  std::error_code ec;
  if (!fetched) {
    fs::remove(partial, ec);
    return fail(fetch_failure_text(fetched.error()));
  }
  // The mode exactly, whatever the umask took away.
  fs::permissions(partial, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(partial, ec);
    return fail("Download failed: {}", why);
  }
  files::flush_folder_of(target);
  return Json{{"path", path_text(target)}, {"success", true}};
}

namespace testing {
void set_search_path(std::optional<std::string> path) {
  std::lock_guard lock(search_path_mutex);
  search_path_override = std::move(path);
}
}  // namespace testing

}  // namespace korv::tunnel
