#pragma once
// The local engine as every local-model operation sees it: the managed engine
// folder, the check that an executable really runs, the executable search,
// and requests to the engine's HTTP API on 127.0.0.1:11434 (never through a
// proxy, never following a redirect). Nothing here keeps state between calls
// or takes the setup lock.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/http/http_client.hpp"

namespace korv::hardware {

// `.korv/ollama` in the home folder (not created), or the "home_unavailable"
// failure.
Result<std::filesystem::path> managed_ollama_dir();

// An existing regular file that, run with "--version", exits with status 0
// within 5 seconds (a child still running then is killed). The caller judges
// where it lies first.
bool installed_binary_works(const std::filesystem::path& path);

// The first working candidate: the managed engine (`current/bin/ollama`, only
// with its install marker), `ollama` in the managed folder, the usual system
// folders, `~/.local/bin/ollama`, then `ollama` on PATH. Each is judged by
// where it lies (core/trusted_programs.hpp) before it is run for its
// "--version"; one passed over says why on standard error.
std::optional<std::filesystem::path> resolve_ollama_exe();

inline constexpr std::string_view kInstallMarker = ".korv-install-complete";

// Whether the engine's port is free or held by this user's program or a
// system service's (root's), judged by who made each socket listening there.
// Another user's program there would get what the program sends a local
// model, and answer as the owner's engine: nothing is sent to it, and every
// engine command fails with the text that says so. engine_port_stranger
// gives that text (nothing while the port is ours), engine_port_ours the
// "service" failure "port_not_ours" with it.
std::optional<std::string> engine_port_stranger();
Status engine_port_ours();

// A request to the local engine's API: `path` below its address, the given
// whole-request limit, 3 seconds to connect, no redirects. Only while the
// port is ours (engine_port_ours): otherwise the "service" failure
// "port_not_ours". The connection made is judged again itself (who made the
// socket that accepted it) before the request is written; one refused fails
// with http::ErrorKind::Refused, which engine_refusal turns into that same
// "port_not_ours" failure (nothing for any other error).
Result<http::Request> ollama_request(std::string method, std::string_view path, std::chrono::seconds limit);
std::optional<std::string> engine_refusal(const http::Error& error);

// The address judged, as the engine's own children take it in OLLAMA_HOST
// ("127.0.0.1:11434"): an engine child never looks for the engine where the
// user's surroundings say.
std::string engine_host();

// GET /api/tags within 4 seconds: the parsed answer (it holds a "models"
// array) or a "service" failure ("port_not_ours" first).
Result<Json> ollama_tags();
// Whether the engine answers that GET: "port_not_ours" fails, any other
// failure is no answer (false).
Result<bool> engine_answers();

namespace testing {
// The engine's API address ("http://127.0.0.1:PORT"); empty restores the fixed one.
void set_ollama_address(std::string origin);
// The fixed system folders and the search path that resolve_ollama_exe walks
// (nullopt restores the real ones), and the "--version" time limit.
void set_engine_search(std::optional<std::vector<std::filesystem::path>> fixed, std::optional<std::string> path);
void set_version_check_limit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace korv::hardware
