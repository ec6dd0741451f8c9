#include "files/source_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/caller_path.hpp"
#include "core/caller_place.hpp"
#include "core/dialogs.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "files/caller_item.hpp"
#include "files/file_ops.hpp"
#include "files/native_dialogs.hpp"
#include "platform/http/http_client.hpp"

namespace korv::file_browser {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecurityCheck = "The Source Pack download URL did not pass the security check.";
constexpr int kMaxRedirects = 10;
// Bounds the wait for the answer and each wait for more of the body, not the
// whole transfer: a large archive over a slow line may take longer.
constexpr std::chrono::seconds kWait{1800};

bool extension_is_zip(const fs::path& path) {
  auto ext = split_name(path.filename().native()).extension;
  if (!ext || !utf8::is_valid_utf8(*ext) || ext->size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (((*ext)[i] | 0x20) != "zip"[i]) return false;
  }
  return true;
}

bool followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The partial files of the downloads running now. A second download to the
// same destination would delete the first one's partial file, or write into
// it, and could put a mix of the two in place.
std::mutex g_partials_mutex;
std::set<fs::path> g_partials;

// Removes the partial file when the download ends any other way than in
// place; a download holds its partial file's name until it ends. The file is
// made, read and renamed in the destination's folder, held by descriptor.
struct PartialFile {
  fs::path path;
  int folder = -1;
  std::string name;
  int fd = -1;
  bool kept = false;
  bool claimed = false;
  // The file this download made (device, inode): only while the name still
  // holds it is it removed, never another user's file at that name.
  std::optional<std::pair<dev_t, ino_t>> made;

  PartialFile(fs::path p, int folder_fd) : path(std::move(p)), folder(folder_fd), name(path.filename().native()) {
    std::lock_guard lock(g_partials_mutex);
    claimed = g_partials.insert(path.lexically_normal()).second;
  }
  ~PartialFile() {
    if (fd >= 0) ::close(fd);
    if (!claimed) return;
    struct stat st {};
    if (!kept && made && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        std::pair(st.st_dev, st.st_ino) == *made)
      ::unlinkat(folder, name.c_str(), 0);
    std::lock_guard lock(g_partials_mutex);
    g_partials.erase(path.lexically_normal());
  }
};

// Steps of one GET hop: the partial file is made only for a final answer
// that is not an error, and the body goes straight into it.
struct Hop {
  long status = 0;
  std::optional<std::string> location;  // a redirect to follow
  std::optional<std::string> failure;   // the answer, when a file step failed
  std::expected<http::Response, http::Error> outcome;
};

Hop fetch(const url::Url& target, PartialFile& partial, std::uint64_t& bytes) {
  url::Url sent = target;
  sent.fragment.reset();
  http::Request request;
  request.url = sent.href();
  request.timeout = std::chrono::milliseconds{0};
  request.connect_timeout = kWait;
  request.idle_timeout = kWait;
  request.follow_redirects = false;

  Hop hop;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::Response& head) {
    hop.status = head.status;
    if (followed_redirect(head.status) && (hop.location = head.header("location"))) return false;
    if (head.status >= 400 && head.status <= 599) return false;
    partial.fd = ::openat(partial.folder, partial.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    struct stat st {};
    if (partial.fd < 0 || ::fstat(partial.fd, &st) != 0) {
      hop.failure = fmt::format("Unable to create the selected file: {}", errno_text(errno));
      return false;
    }
    partial.made = std::pair(st.st_dev, st.st_ino);
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (auto written = files::write_all(partial.fd, chunk); !written) {
      hop.failure = fmt::format("Source Pack download was interrupted: {}", written.error());
      return false;
    }
    bytes += chunk.size();
    return true;
  };
  hop.outcome = http::perform_streamed(request, handlers);
  return hop;
}

// Sends the request and follows redirects one hop at a time, each hop's
// target held to the URL rule before it is asked for anything.
Status download_into(url::Url target, PartialFile& partial, std::uint64_t& bytes) {
  for (int hops = 0;; ++hops) {
    Hop hop = fetch(target, partial, bytes);
    if (hop.failure) return fail(*hop.failure);
    if (hop.location) {
      if (hops == kMaxRedirects) return fail("Source Pack download failed: more than {} redirects", kMaxRedirects);
      auto next = url::parse(*hop.location, target);
      if (!next) return fail("Source Pack download failed: invalid redirect location ({})", next.error());
      if (!source_pack_url_allowed(*next)) return fail(std::string(kSecurityCheck));
      target = std::move(*next);
      continue;
    }
    if (hop.status >= 400 && hop.status <= 599) {
      return fail("Source Pack download failed: HTTP status {}", http::status_text(hop.status));
    }
    if (!hop.outcome) {
      const auto& error = hop.outcome.error();
      if (error.kind == http::ErrorKind::InvalidRequest) {
        return fail("Unable to prepare the Source Pack download: {}", error.message);
      }
      if (partial.fd >= 0) return fail("Source Pack download was interrupted: {}", error.message);
      return fail("Source Pack download failed: {}", error.message);
    }
    if (partial.fd < 0) return fail("Unable to create the selected file: no answer to write");
    return {};
  }
}

// The first four bytes must be there, and the first two must be "PK".
// Read from the file as written, never from its name again.
Status verify_zip_start(int fd) {
  unsigned char head[4];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Unable to verify the downloaded Source Pack: {}", errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof head) return fail("The downloaded Source Pack is incomplete.");
  if (head[0] != 'P' || head[1] != 'K') return fail("The downloaded file is not a valid ZIP archive.");
  return {};
}

Result<Json> download(const std::string& url_text, const std::string& destination_text) {
  auto parsed = url::parse(url_text);
  if (!parsed) return fail("Invalid Source Pack URL");
  if (!source_pack_url_allowed(*parsed)) return fail(std::string(kSecurityCheck));

  const fs::path destination(destination_text);
  if (!paths::usable(destination_text) || !destination.is_absolute() || !extension_is_zip(destination)) {
    return fail("Choose an absolute .zip destination for the Source Pack.");
  }
  const fs::path parent = destination.parent_path();
  if (parent.empty() || parent == destination) return fail("Invalid download destination");
  struct stat st;
  // The folder found once on the resolver's walk (a path of any length) and
  // held: a link of another user on the way is refused, and every later step
  // works in the folder found.
  auto held = files::open_folder(parent.native());
  if (!held) {
    // Only a folder that is not there is missing; a file there is no folder.
    auto there = held.error() == errno_text(ENOTDIR) ? find_item(parent.native(), files::AtEnd::Follow)
                                                     : Result<CallerItem>(fail(held.error()));
    if (names_nothing(held.error()) && !(there && there->followed))
      return fail("The selected download folder no longer exists.");
    return fail("Unable to create the selected file: {}", held.error());
  }
  const int folder = held->fd.get();
  const std::string name = destination.filename().native();
  PartialFile partial(fs::path(destination).replace_extension(".zip.part"), folder);
  if (!partial.claimed) return fail("Source Pack download failed: another download to this file is running");
  ::unlinkat(folder, partial.name.c_str(), 0);  // a stale one from an interrupted attempt

  std::uint64_t bytes = 0;
  if (auto done = download_into(std::move(*parsed), partial, bytes); !done) return fail(done.error());

  if (::fsync(partial.fd) != 0) return fail("Unable to finish writing the Source Pack: {}", errno_text(errno));
  if (auto ok = verify_zip_start(partial.fd); !ok) return fail(ok.error());
  struct stat written {};
  if (::fstat(partial.fd, &written) != 0) return fail("Unable to finish writing the Source Pack: {}", errno_text(errno));
  const int fd = partial.fd;
  partial.fd = -1;
  if (::close(fd) != 0) return fail("Unable to finish writing the Source Pack: {}", errno_text(errno));
  // Where others may rename entries of the folder, the name must still hold
  // the file this download wrote: what another user put there is not moved
  // to the chosen name.
  if (::fstatat(folder, partial.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != written.st_dev ||
      st.st_ino != written.st_ino) {
    partial.kept = true;  // not ours to remove
    return fail("Unable to finalize the Source Pack download: {} was replaced by another file",
                utf8::utf8_lossy(partial.path.native()));
  }

  // rename(2) replaces a file at the destination in one step, so the old one
  // stays until the new one is there; only a folder there cannot be replaced.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return fail("Unable to replace the existing destination file: {}", errno_text(EISDIR));
  }
  if (::renameat(folder, partial.name.c_str(), folder, name.c_str()) != 0) {
    return fail("Unable to finalize the Source Pack download: {}", errno_text(errno));
  }
  partial.kept = true;
  return Json{{"bytes", bytes}, {"path", destination_text}};
}

}  // namespace

bool source_pack_url_allowed(const url::Url& u) {
  return u.scheme == "https" && u.host && u.host->ends_with(kSourcePackHostSuffix) &&
         u.path.starts_with("/source-pack/");
}

std::optional<std::string> pick_source_pack_save_path(const std::string& default_filename) {
  auto chosen = dialogs::show({.kind = dialogs::Kind::SaveFile,
                               .title = "Save Korvane Editable Source Pack",
                               .folder = xdg_user_dir("DOWNLOAD"),
                               .file_name = default_filename,
                               .filters = {{"ZIP archive", {"zip"}}}});
  if (!chosen) {
    fmt::print(stderr, "[source-pack] no save dialog: {}\n", chosen.error());
    return std::nullopt;
  }
  if (!*chosen) return std::nullopt;
  return utf8::utf8_lossy((*chosen)->native());
}

Result<Json> download_source_pack_file(const std::string& url, const std::string& destination) {
  try {
    return download(url, destination);
  } catch (const std::exception& e) {
    return fail("Source Pack download worker failed: {}", e.what());
  }
}

}  // namespace korv::file_browser
