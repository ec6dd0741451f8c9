#pragma once
// The program's own copy of the local engine, in the managed folder:
// `current` (the active engine, with its install marker), `previous` (the one
// it replaced) and, during an install only, "install-{pid}".
//
// The archive's address and SHA-256 are settings of the release
// ("ollama-engine.json" in the resource folder). The body is hashed while it
// streams to a file in the staging folder; nothing is unpacked or run unless
// the digest matches. Unpacking refuses any entry or link that could land
// outside the staging folder, the unpacked engine must run "--version", and
// only then is it renamed into place.
#include <filesystem>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/http/pinned_download.hpp"

namespace korv::hardware {

using EngineRelease = http::PinnedRelease;

inline constexpr std::string_view kEngineReleaseFile = "ollama-engine.json";

// The release settings from the resource folder, checked; nothing when they
// are missing or unusable.
std::optional<EngineRelease> read_engine_release(const std::optional<std::filesystem::path>& resource_dir);

// "already_installed" or "installed"; emits "ollama-install-progress".
Result<std::string> install_ollama(AppHandle& app, std::optional<bool> force_reinstall);

// Download, verify, unpack, validate and publish one engine.
Status download_managed_ollama(const std::optional<EngineRelease>& release);
// The safe unpacking of a tar.zst archive into `target`.
Status extract_linux_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace korv::hardware
