#include "hardware/ollama_local.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/loopback_listeners.hpp"
#include "core/process.hpp"
#include "core/store_door.hpp"
#include "core/trusted_programs.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"
#include "hardware/setup_failure.hpp"

namespace korv::hardware {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFixedAddress = "http://127.0.0.1:11434";
constexpr std::uint16_t kFixedPort = 11434;

struct Settings {
  std::string address{kFixedAddress};
  std::uint16_t port = kFixedPort;
  std::optional<std::vector<fs::path>> fixed;
  std::optional<std::string> path;
  std::chrono::milliseconds version_limit = 5s;
};

std::mutex g_mutex;
Settings g_settings;

Settings settings() {
  std::lock_guard lock(g_mutex);
  return g_settings;
}

}  // namespace

// The engine's two doors: its managed folder and its API. Whatever changes
// the engine says so where it begins (an install, a start, a pull, a delete,
// a new model folder).
Result<fs::path> managed_ollama_dir() {
  store_door::read(Store::ModelEngine);
  auto home = data::home_folder();
  if (!home) return fail(memory_error("install", "home_unavailable", "Cannot locate your user folder."));
  return *home / ".korv" / "ollama";
}

bool installed_binary_works(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  process::SpawnOptions options{.program = path.string(), .args = {"--version"}};
  options.stdout_mode = process::Stdio::Null;
  options.stderr_mode = process::Stdio::Null;
  auto child = process::spawn(options);
  if (!child) return false;
  auto ended = (*child)->wait_for(process::Clock::now() + settings().version_limit);
  if (ended && *ended) return (*ended)->success();
  (void)(*child)->kill();
  (void)(*child)->wait();
  return false;
}

std::optional<fs::path> resolve_ollama_exe() {
  const Settings s = settings();
  std::vector<fs::path> candidates;
  if (auto managed = managed_ollama_dir()) {
    if (fs::exists(*managed / "current" / kInstallMarker)) candidates.push_back(*managed / "current" / "bin" / "ollama");
    candidates.push_back(*managed / "ollama");
  }
  if (auto home = data::home_folder()) {
    if (s.fixed) {
      candidates.insert(candidates.end(), s.fixed->begin(), s.fixed->end());
    } else {
      for (const char* fixed : {"/usr/local/bin/ollama", "/opt/homebrew/bin/ollama", "/usr/bin/ollama"})
        candidates.emplace_back(fixed);
    }
    candidates.push_back(*home / ".local" / "bin" / "ollama");
  }
  std::string search;
  if (s.path) {
    search = *s.path;
  } else if (const char* path = std::getenv("PATH")) {
    search = path;
  }
  if (!search.empty())
    for (auto& candidate : programs::path_candidates("ollama", search)) candidates.push_back(std::move(candidate));
  // Each candidate is judged before it is run, even for "--version"; a
  // relative one (from an empty, "." or relative PATH entry) names the
  // working folder.
  std::vector<std::string> passed_over;
  std::optional<fs::path> found;
  for (const auto& candidate : candidates) {
    const auto judged = candidate.is_absolute() ? programs::judge_program(candidate) : programs::Judgement{};
    if (auto why = programs::passed_over_reason(candidate, judged)) {
      passed_over.push_back(std::move(*why));
    } else if (judged.trusted() && installed_binary_works(candidate)) {
      found = candidate;
      break;
    }
  }
  for (const auto& why : passed_over) std::fprintf(stderr, "[Memory] Ollama passed over: %s\n", why.c_str());
  return found;
}

namespace {

std::string stranger_text(uid_t stranger, std::uint16_t port) {
  return fmt::format("Another user's program ({}) holds the engine's port {}, so nothing was sent to it. Stop that "
                     "program, then retry memory setup.",
                     files::user_name(stranger), port);
}

// The port is looked at before connecting, but another user's program can
// take it between that look and the connect: the connection made is judged
// itself, by who made the socket that accepted it, before a byte is sent.
Status judge_engine_connection(int fd) {
  const std::uint16_t port = settings().port;
  const net::LoopbackPeerUids uids(net::LoopbackPeerUids::OwnConnection{fd});
  const auto uid = uids.unusable() ? std::nullopt : uids.peer_of(fd);
  if (!uid) {
    return fail("The program on the engine's port {} could not be told apart from another user's, so nothing was "
                "sent to it. Retry memory setup.",
                port);
  }
  if (*uid != ::geteuid() && *uid != 0) return fail(stranger_text(*uid, port));
  return {};
}

}  // namespace

std::optional<std::string> engine_port_stranger() {
  const std::uint16_t port = settings().port;
  const uid_t ours[] = {::geteuid(), 0};
  const auto stranger = net::loopback_port_stranger(port, ours);
  if (!stranger) return std::nullopt;
  return stranger_text(*stranger, port);
}

Status engine_port_ours() {
  if (auto stranger = engine_port_stranger()) return fail(memory_error("service", "port_not_ours", *stranger));
  return {};
}

std::optional<std::string> engine_refusal(const http::Error& error) {
  if (error.kind != http::ErrorKind::Refused) return std::nullopt;
  return memory_error("service", "port_not_ours", error.message);
}

std::string engine_host() {
  const std::string address = settings().address;
  constexpr std::string_view scheme = "http://";
  return address.starts_with(scheme) ? address.substr(scheme.size()) : address;
}

Result<http::Request> ollama_request(std::string method, std::string_view path, std::chrono::seconds limit) {
  store_door::read(Store::ModelEngine);
  if (auto ours = engine_port_ours(); !ours) return fail(std::move(ours.error()));
  http::Request r;
  r.method = std::move(method);
  r.url = settings().address + std::string(path);
  r.timeout = limit;
  r.connect_timeout = 3s;
  r.follow_redirects = false;
  r.judge_connection = judge_engine_connection;
  if (r.method == "POST") r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

namespace {

// The engine's answer to GET /api/tags, asked with `request`; `refused` says
// that the connection was not the engine's of ours.
Result<Json> tags_from(const http::Request& request, bool& refused) {
  auto response = http::perform(request);
  if (!response) {
    if (auto refusal = engine_refusal(response.error())) {
      refused = true;
      return fail(std::move(*refusal));
    }
    return fail(memory_error("service", "unreachable",
                             "Ollama is not responding on local port 11434. Retry memory setup."));
  }
  if (response->status < 200 || response->status > 299)
    return fail(memory_error("service", "api_status", "Local port 11434 did not return a working Ollama API."));
  Json tags = Json::parse(response->body, nullptr, false);
  if (tags.is_discarded())
    return fail(memory_error("service", "invalid_response", "The local memory service returned invalid data."));
  if (!tags.is_object() || !tags.contains("models") || !tags["models"].is_array())
    return fail(memory_error("service", "invalid_response", "Port 11434 is not a compatible Ollama service."));
  return tags;
}

Result<http::Request> tags_request() { return ollama_request("GET", "/api/tags", 4s); }

}  // namespace

Result<Json> ollama_tags() {
  auto request = tags_request();
  if (!request) return fail(std::move(request.error()));
  bool refused = false;
  return tags_from(*request, refused);
}

Result<bool> engine_answers() {
  auto request = tags_request();
  if (!request) return fail(std::move(request.error()));
  bool refused = false;
  auto tags = tags_from(*request, refused);
  if (refused) return fail(std::move(tags.error()));
  return tags.has_value();
}

namespace testing {

void set_ollama_address(std::string origin) {
  std::lock_guard lock(g_mutex);
  g_settings.address = origin.empty() ? std::string(kFixedAddress) : std::move(origin);
  const auto colon = g_settings.address.rfind(':');
  g_settings.port = static_cast<std::uint16_t>(std::stoul(g_settings.address.substr(colon + 1)));
}

void set_engine_search(std::optional<std::vector<fs::path>> fixed, std::optional<std::string> path) {
  std::lock_guard lock(g_mutex);
  g_settings.fixed = std::move(fixed);
  g_settings.path = std::move(path);
}

void set_version_check_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_mutex);
  g_settings.version_limit = limit;
}

}  // namespace testing
}  // namespace korv::hardware
