#include "hardware/engine_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/store_door.hpp"
#include "hardware/engine_files.hpp"
#include "hardware/engine_install_links.hpp"
#include "hardware/ollama_local.hpp"
#include "hardware/setup_failure.hpp"
#include "platform/crypto.hpp"
#include "platform/http/pinned_download.hpp"

namespace korv::hardware {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace {

constexpr std::string_view kInstallStage = "install";
constexpr std::string_view kDownloadFailed = "Cannot download Ollama. Check your internet connection or proxy, then retry.";
constexpr std::string_view kArchiveDamaged = "The engine archive is damaged. Retry setup.";
constexpr std::string_view kDownloadIncomplete = "Incomplete memory engine download. Retry setup.";
constexpr std::string_view kUnsafePath = "Engine archive contains an unsafe path. Installation stopped.";
constexpr std::string_view kLinkEscapes = "Engine archive link escapes the installation folder. Installation stopped.";
constexpr std::string_view kEntryEscapes =
    "Engine archive entry escapes the installation folder. Installation stopped.";
constexpr std::string_view kExtractFailed = "Cannot extract memory engine. Check free space and retry.";

std::string fault(std::string_view code, std::string_view message) { return memory_error(kInstallStage, code, message); }
std::string io_fault(std::string_view code, std::string_view message, int err) {
  return memory_io_error(kInstallStage, code, message, err);
}

void emit_progress(AppHandle& app, std::string_view status, std::string_view message) {
  try {
    app.emit("ollama-install-progress", Json{{"status", status}, {"message", message}}.dump());
  } catch (...) {
  }
}

// ---- unpacking ------------------------------------------------------------

std::vector<std::string_view> split_components(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || separators.find(path[i]) != std::string_view::npos) {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool unsafe_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find(':') != std::string_view::npos)
    return true;
  for (auto part : split_components(path, "/\\"))
    if (part == "..") return true;
  return false;
}

// Ordinary components (not "" or ".") of the path's parent folder.
int parent_depth(std::string_view path) {
  auto parts = split_components(path, "/");
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (!parts.empty()) parts.pop_back();
  return static_cast<int>(std::count_if(parts.begin(), parts.end(), [](auto p) { return !p.empty() && p != "."; }));
}

// A link target may climb no higher than the archive root.
bool link_stays_inside(std::string_view target, int depth) {
  if (target.empty() || target.front() == '/') return false;
  for (auto part : split_components(target, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// Whether a path below `target` runs through a symbolic link that an earlier
// entry made (the staging folder starts empty, so every link is the
// archive's). With `replace_last`, a link in the last place is removed: the
// entry replaces it.
bool passes_through_link(const fs::path& target, std::string_view relative, bool replace_last) {
  fs::path at = target;
  auto parts = split_components(relative, "/");
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == ".") continue;
    at /= std::string(parts[i]);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      if (i + 1 < parts.size()) return true;
      if (replace_last) (void)::unlink(at.c_str());
    }
  }
  return false;
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// An error the disk writer reports: an I/O failure carries a system error
// number; a refused destination (its containment checks) does not.
std::string write_fault(struct archive* writer) {
  const int err = archive_errno(writer);
  if (err > 0) return io_fault("extract_failed", kExtractFailed, err);
  return fault("unsafe_archive", kEntryEscapes);
}

Status copy_data(struct archive* reader, struct archive* writer) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fail(fault("archive_invalid", "Cannot read engine archive entry."));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) return fail(write_fault(writer));
  }
}

// ---- download ---------------------------------------------------------------

Status fetch_archive(const EngineRelease& release, const fs::path& file) {
  auto fetched = http::fetch_pinned(release, file, 0666);
  if (fetched) return {};
  const http::FetchFailure& f = fetched.error();
  switch (f.fault) {
    case http::FetchFault::OpenFailed:
      return fail(io_fault("write_failed", "Cannot save engine download. Check free disk space and permissions.", f.err));
    case http::FetchFault::HttpStatus:
      return fail(fault("download_status", fmt::format("Official Ollama download returned HTTP {}. Retry later.", f.status)));
    case http::FetchFault::NoAnswer:
      return fail(fault("download_failed", kDownloadFailed));
    case http::FetchFault::ShortBody:
    case http::FetchFault::Incomplete:
      return fail(fault("download_incomplete", kDownloadIncomplete));
    case http::FetchFault::Interrupted:
      return fail(io_fault("download_interrupted", "Engine download was interrupted. Retry; incomplete files will not be used.",
                           f.err));
    case http::FetchFault::SyncFailed:
      return fail(io_fault("write_failed", "Cannot finish saving engine download. Check disk space.", f.err));
    case http::FetchFault::DigestMismatch:
      break;
  }
  return fail(fault("archive_invalid", kArchiveDamaged));
}

Status publish(const fs::path& staging, const fs::path& managed) {
  if (!installed_binary_works(staging / "bin" / "ollama")) {
    return fail(fault("binary_invalid", "The downloaded memory engine cannot run. Check operating-system support and retry."));
  }
  if (int err = write_flushed(staging / kInstallMarker, "1"))
    return fail(io_fault("write_failed", "Cannot finish saving the memory engine.", err));
  const fs::path current = managed / "current";
  const fs::path previous = managed / "previous";
  if (path_exists(previous)) {
    if (int err = remove_tree(previous))
      return fail(io_fault("cleanup_failed", "Cannot clear the previous memory engine. Close Ollama and retry.", err));
  }
  if (path_exists(current) && ::rename(current.c_str(), previous.c_str()) != 0) {
    return fail(io_fault("engine_in_use",
                         "The managed memory engine is in use. Close Ollama and retry; existing models are preserved.",
                         errno));
  }
  if (::rename(staging.c_str(), current.c_str()) != 0) {
    const int err = errno;
    if (path_exists(previous)) (void)::rename(previous.c_str(), current.c_str());
    return fail(io_fault("publish_failed",
                         "Cannot activate the downloaded memory engine. Existing installation was preserved.", err));
  }
  return {};
}

}  // namespace

std::optional<EngineRelease> read_engine_release(const std::optional<fs::path>& resource_dir) {
  return http::read_pinned_release(resource_dir, kEngineReleaseFile);
}

Status extract_linux_archive(const fs::path& archive_file, const fs::path& target) {
  process::UniqueFd fd(::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fault("archive_unreadable", "Cannot read downloaded engine archive."));
  ArchivePtr reader(archive_read_new(), &archive_read_free);
  ArchivePtr writer(archive_write_disk_new(), &archive_write_free);
  if (!reader || !writer) return fail(fault("archive_invalid", kArchiveDamaged));
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  // Raw takes what no other format takes, so a zstd stream that holds no tar
  // archive opens and is told apart from one that is damaged.
  archive_read_support_format_raw(reader.get());
  if (archive_read_open_fd(reader.get(), fd.get(), 64 * 1024) != ARCHIVE_OK ||
      archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_ZSTD) {
    return fail(fault("archive_invalid", kArchiveDamaged));
  }
  // Permissions without set-id and sticky bits (masked below), times
  // restored, no owners, no extended attributes. Destinations are absolute
  // (below `target`), so containment is checked here and by the writer's
  // refusal of "..".
  archive_write_disk_set_options(writer.get(),
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      // A later entry can change where an earlier link leads (`up -> c/..`
      // before `c -> .`): every link is judged again in the finished tree.
      if (first_escaping_link(target)) return fail(fault("unsafe_archive", kLinkEscapes));
      return {};
    }
    if (rc < ARCHIVE_WARN) return fail(fault("archive_invalid", "Cannot read engine archive entry."));
    if (archive_format(reader.get()) == ARCHIVE_FORMAT_RAW)  // the format is known once a header is read
      return fail(fault("archive_invalid", "Cannot read engine archive. Retry setup."));
    const char* raw_path = archive_entry_pathname(entry);
    if (!raw_path) return fail(fault("unsafe_archive", "Invalid engine archive path."));
    const std::string path = raw_path;
    if (unsafe_entry_path(path)) return fail(fault("unsafe_archive", kUnsafePath));
    // Files, folders and links only: no device nodes or pipes.
    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return fail(fault("unsafe_archive", kUnsafePath));

    const char* symlink = type == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
    if (type == AE_IFLNK && !symlink) return fail(fault("unsafe_archive", "Invalid engine archive link."));
    if (hardlink && !link_stays_inside(hardlink, 0)) return fail(fault("unsafe_archive", kLinkEscapes));
    if (symlink && !link_stays_inside(symlink, parent_depth(path))) return fail(fault("unsafe_archive", kLinkEscapes));

    if (passes_through_link(target, path, true) || (hardlink && passes_through_link(target, hardlink, false)))
      return fail(fault("unsafe_archive", kEntryEscapes));
    archive_entry_set_pathname(entry, (target / path).c_str());
    if (hardlink) archive_entry_set_hardlink(entry, (target / hardlink).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return fail(write_fault(writer.get()));
    if (archive_entry_size(entry) > 0 && !hardlink) {
      if (auto copied = copy_data(reader.get(), writer.get()); !copied) return copied;
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return fail(write_fault(writer.get()));
    // Its text stayed inside; where it leads through the links before it is
    // what counts (`a -> .` then `up -> a/a/..`).
    if (symlink && !link_resolves_inside(target, path)) return fail(fault("unsafe_archive", kLinkEscapes));
  }
}

Status download_managed_ollama(const std::optional<EngineRelease>& release) {
  store_door::change(Store::ModelEngine);
  if (!release) return fail(fault("download_failed", kDownloadFailed));
  auto managed = managed_ollama_dir();
  if (!managed) return fail(std::move(managed.error()));
  if (create_folders(*managed) != 0) {
    return fail(fault("directory_denied", "Cannot create the memory engine folder. Check user-folder permissions and free space."));
  }
  const fs::path staging = *managed / ("install-" + std::to_string(::getpid()));
  if (path_exists(staging) && remove_tree(staging) != 0) {
    return fail(fault("cleanup_failed", "A previous incomplete installation cannot be cleared. Close other setup windows and retry."));
  }
  std::error_code ec;
  if (!fs::create_directory(staging, ec) || ec)
    return fail(fault("directory_denied", "Cannot create the temporary memory installation folder."));

  const fs::path archive_file = staging / "download.tar.zst";
  // The download is the long part: from here on the install holds the order
  // no longer. What it writes is its own staging folder, and the engine's
  // folder it publishes into is changed only under the setup lock, which
  // every other change of the engine takes too.
  store_door::inputs_taken();
  Status result = fetch_archive(*release, archive_file);
  if (result) result = extract_linux_archive(archive_file, staging);
  if (result) {
    (void)::unlink(archive_file.c_str());
    result = publish(staging, *managed);
  }
  if (path_exists(staging)) (void)remove_tree(staging);
  return result;
}

Result<std::string> install_ollama(AppHandle& app, std::optional<bool> force_reinstall) {
  store_door::change(Store::ModelEngine);
  const std::optional<EngineRelease> release = read_engine_release(app.resource_dir());
  return as_worker<std::string>(kInstallStage, "Memory installation was interrupted. Retry setup.", [&] {
    return with_setup_lock(fault("setup_lock", "Memory setup was interrupted. Retry setup."),
                           [&]() -> Result<std::string> {
                             // Another user's program on the engine's port would
                             // be asked in place of the engine installed.
                             auto answers = engine_answers();
                             if (!answers) return fail(std::move(answers.error()));
                             const bool answering = *answers;
                             const bool found = resolve_ollama_exe().has_value();
                             if (!force_reinstall.value_or(false)) {
                               if (answering || found) return std::string("already_installed");
                             } else if (answering) {
                               return fail(fault("engine_in_use",
                                                 "Ollama is already running. Reinstall will not stop or replace an "
                                                 "active engine. Quit Ollama yourself, then retry Reinstall Engine."));
                             }
                             emit_progress(app, "downloading",
                                           "Downloading the official Ollama engine to your user folder. No "
                                           "administrator access is required.");
                             if (auto done = download_managed_ollama(release); !done) return fail(std::move(done.error()));
                             emit_progress(app, "installed", "Memory engine installed and validated.");
                             return std::string("installed");
                           });
  });
}

}  // namespace korv::hardware
