#pragma once
// Downloads of code that the program then runs or loads (the local model
// engine, cloudflared): the address and the SHA-256 are release settings of
// the installation, a JSON file of the resource folder
//
//   {"url": "https://…", "sha256": "<64 hex digits>"}
//
// and the body is hashed while it streams into a new file that only the
// caller names. The file is whole and matches the digest when fetch_pinned
// succeeds; the caller renames it into place only then, and runs nothing
// before. On failure the file may hold a part of the body: the caller
// removes it.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::http {

struct PinnedRelease {
  std::string url;     // https, or http to a loopback address
  std::string sha256;  // 64 hex digits, either case
};

// The release settings in `file_name` of the resource folder, checked;
// nothing when there is no resource folder or no such file; why not when the
// file cannot be read, is no such settings, or holds settings that are not
// usable (another scheme, plain http to another machine, a digest that is
// not 64 hex digits).
Result<std::optional<PinnedRelease>> read_pinned_release_file(const std::optional<std::filesystem::path>& resource_dir,
                                                             std::string_view file_name);
// The same, nothing for each of those.
std::optional<PinnedRelease> read_pinned_release(const std::optional<std::filesystem::path>& resource_dir,
                                                 std::string_view file_name);

enum class FetchFault {
  NoAnswer,        // no response: name, connection, TLS, time-out (`message`)
  HttpStatus,      // an answer outside 200..299 (`status`)
  OpenFailed,      // the file could not be made (`err`)
  ShortBody,       // the body ended before its announced length, all of it saved
  Interrupted,     // the transfer or a write broke off (`err` when a write failed, else 0; `message`)
  SyncFailed,      // the file could not be flushed to the disk (`err`)
  Incomplete,      // no body, or one of another length than announced
  DigestMismatch,  // the bytes are not the pinned ones
};

struct FetchFailure {
  FetchFault fault = FetchFault::NoAnswer;
  long status = 0;
  int err = 0;
  std::string message;
};

struct FetchLimits {
  std::chrono::milliseconds connect{20'000};
  // A transfer that receives nothing for this long fails (whole seconds).
  std::chrono::seconds idle{3600};
};

// GET the release's address (redirects followed), its body into a new file
// at `file` (made with O_EXCL and `mode` less the umask, never through a
// link), flushed to the disk, its length and digest checked.
std::expected<void, FetchFailure> fetch_pinned(const PinnedRelease& release, const std::filesystem::path& file,
                                               mode_t mode, const FetchLimits& limits = {});

}  // namespace korv::http

template <>
struct korv::json::Record<korv::http::PinnedRelease> {
  using T = korv::http::PinnedRelease;
  static constexpr std::string_view name = "PinnedRelease";
  static constexpr auto fields = std::make_tuple(field("url", &T::url), field("sha256", &T::sha256));
};
