#include "platform/http/pinned_download.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "core/bounded_read.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "platform/crypto.hpp"
#include "platform/http/http_client.hpp"

namespace korv::http {
namespace fs = std::filesystem;
namespace {

bool is_loopback_download_host(const std::string& host) {
  if (host == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// https anywhere; plain http only to this machine.
bool acceptable_release_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string s = scheme;
    ok = s == "https" || (s == "http" && is_loopback_download_host(host));
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower_hex(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::unexpected<FetchFailure> fetch_fault(FetchFault fault, int err = 0, long status = 0, std::string message = {}) {
  return std::unexpected(FetchFailure{fault, status, err, std::move(message)});
}

}  // namespace

Result<std::optional<PinnedRelease>> read_pinned_release_file(const std::optional<fs::path>& resource_dir,
                                                             std::string_view file_name) {
  if (!resource_dir) return std::nullopt;
  // A few lines of JSON: read as a regular file within a bound, never
  // blocking on a FIFO.
  constexpr std::size_t kReleaseFileLimit = 64 * 1024;
  const fs::path path = *resource_dir / file_name;
  auto text = files::read_regular_file(path, kReleaseFileLimit);
  if (!text) {
    std::error_code ec;
    if (text.error().fault == files::BoundedReadFault::Open && !fs::exists(fs::symlink_status(path, ec)))
      return std::nullopt;
    return fail(std::move(text.error().message));
  }
  auto release = json::read<PinnedRelease>(*text);
  if (!release) return fail(std::move(release.error()));
  if (!acceptable_release_url(release->url))
    return fail("its url is neither https nor http to a loopback address");
  if (!is_sha256_hex(release->sha256)) return fail("its sha256 is not 64 hexadecimal digits");
  return std::optional<PinnedRelease>(std::move(*release));
}

std::optional<PinnedRelease> read_pinned_release(const std::optional<fs::path>& resource_dir,
                                                 std::string_view file_name) {
  auto release = read_pinned_release_file(resource_dir, file_name);
  return release ? std::move(*release) : std::nullopt;
}

std::expected<void, FetchFailure> fetch_pinned(const PinnedRelease& release, const fs::path& file, mode_t mode,
                                               const FetchLimits& limits) {
  Request request;
  request.url = release.url;
  request.connect_timeout = limits.connect;
  request.timeout = std::chrono::milliseconds(0);
  request.idle_timeout = limits.idle;
  request.follow_redirects = true;

  process::UniqueFd out;
  int open_error = 0, write_error = 0;
  std::optional<std::uint64_t> announced;
  std::uint64_t copied = 0;
  long status = 0;
  crypto::Sha256 digest;
  auto open_file = [&] {
    out.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) open_error = errno;
    return out.valid();
  };
  StreamHandlers handlers;
  handlers.on_head = [&](const Response& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    if (auto length = head.header("content-length")) {
      try {
        announced = std::stoull(*length);
      } catch (...) {
      }
    }
    return open_file();
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    digest.update(chunk);
    copied += chunk.size();
    while (!chunk.empty()) {
      ssize_t n = ::write(out.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  auto response = perform_streamed(request, handlers);
  if (open_error) return fetch_fault(FetchFault::OpenFailed, open_error);
  if (status != 0 && (status < 200 || status > 299)) return fetch_fault(FetchFault::HttpStatus, 0, status);
  if (!response) {
    if (!response.error().response_started && !out)
      return fetch_fault(FetchFault::NoAnswer, 0, 0, std::move(response.error().message));
    // A body that ended early, every byte of it saved, is one shorter than announced.
    if (response.error().kind == ErrorKind::ShortBody && write_error == 0) return fetch_fault(FetchFault::ShortBody);
    return fetch_fault(FetchFault::Interrupted, write_error, 0, std::move(response.error().message));
  }
  // A successful answer without a body never opened the file.
  if (!out && !open_file()) return fetch_fault(FetchFault::OpenFailed, open_error);
  if (::fsync(out.get()) != 0) return fetch_fault(FetchFault::SyncFailed, errno);
  out.reset();
  if (copied == 0 || (announced && *announced != copied)) return fetch_fault(FetchFault::Incomplete);
  if (!crypto::constant_time_equal(digest.finish_hex(), lower_hex(release.sha256)))
    return fetch_fault(FetchFault::DigestMismatch);
  return {};
}

}  // namespace korv::http
