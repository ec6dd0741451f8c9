#include "backup/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/app_version.hpp"
#include "app/runtime_mode.hpp"
#include "app/utf8_text.hpp"
#include "backup/deflate_pipeline.hpp"
#include "backup/staging_folder.hpp"
#include "core/dialogs.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"
#include "data/businesses.hpp"
#include "data/data_folder.hpp"

namespace korv::backup {
namespace {

namespace fs = std::filesystem;

struct Manifest {
  std::string app;
  std::uint32_t version = 0;
  std::string created_at;
  std::string app_version;
};

}  // namespace
}  // namespace korv::backup

template <>
struct korv::json::Record<korv::backup::Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::make_tuple(korv::json::field("app", &korv::backup::Manifest::app),
                                                 korv::json::field("version", &korv::backup::Manifest::version),
                                                 korv::json::field("created_at", &korv::backup::Manifest::created_at),
                                                 korv::json::field("app_version", &korv::backup::Manifest::app_version));
};

namespace korv::backup {
namespace {

constexpr std::string_view kZipFilter = "ZIP archive";

// A path in a text for the caller: bytes that are not UTF-8 become U+FFFD.
std::string shown(const fs::path& p) { return app::utf8_lossy(p.native()); }

std::string local_stamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &tm);
  return text;
}

// The writer stores MS-DOS times in local time; shifted by the UTC offset so
// the fields hold the UTC time.
std::time_t dos_utc_stamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return t - tm.tm_gmtoff;
}

std::string zip_text(zip_t* za) { return zip_strerror(za); }

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// The first failure of any file source; the writer reads them all at close.
// `writing` names the entry whose bytes the writer copies: one whose source
// it left before the end, when the writing failed.
struct FirstError {
  std::string text;
  std::string writing;
  void record(std::string message) {
    if (text.empty()) text = std::move(message);
  }
};

// One file of the data folder: the writer takes its stream, compressed ahead
// by the pipeline, as it gets to it, and the CRC once the stream has ended.
struct FileSource {
  DeflatePipeline* pipeline;
  std::size_t index;
  std::string entry;
  std::uint64_t size = 0;  // at the walk
  std::shared_ptr<FirstError> errors;
  DeflatePiece piece;
  std::size_t offset = 0;
  std::uint64_t read_in = 0;
  std::uint32_t crc = 0;
  bool ended = false;
  bool eof = false;  // the writer was told the stream ended
  zip_error_t error{};

  zip_int64_t failed(int zip_code, int sys_errno, std::string message) {
    errors->record(std::move(message));
    zip_error_set(&error, zip_code, sys_errno);
    return -1;
  }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->errors->writing = self->entry;
        return 0;
      case ZIP_SOURCE_READ: {
        if (self->ended && self->offset == self->piece.data.size()) self->eof = true;
        while (self->offset == self->piece.data.size() && !self->ended) {
          self->piece = self->pipeline->next(self->index);
          if (!self->piece.error.empty())
            return self->failed(ZIP_ER_READ, self->piece.sys_errno, std::move(self->piece.error));
          self->offset = 0;
          self->crc = static_cast<std::uint32_t>(crc32_combine(self->crc, self->piece.crc, static_cast<z_off_t>(self->piece.in)));
          self->read_in += self->piece.in;
          self->ended = self->piece.last;
        }
        const std::size_t n = std::min<std::size_t>(length, self->piece.data.size() - self->offset);
        std::memcpy(data, self->piece.data.data() + self->offset, n);
        self->offset += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        if (self->eof) self->errors->writing.clear();  // every byte went out
        return 0;
      case ZIP_SOURCE_STAT: {
        // Already Deflate, so the writer copies the stream as it is; it asks
        // again once the stream has ended, and then gets the CRC.
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;
        st->comp_method = ZIP_CM_DEFLATE;
        st->size = self->ended ? self->read_in : self->size;
        if (self->ended) {
          st->valid |= ZIP_STAT_CRC;
          st->crc = self->crc;
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

struct Walk {
  zip_t* za;
  fs::path base;
  dev_t archive_dev;
  ino_t archive_ino;
  bool skip_archive;
  std::time_t stamp;
  std::shared_ptr<FirstError> errors;
  DeflatePipeline* pipeline;
  std::vector<FileToCompress> files;  // in the order of their entries
  std::uint32_t count = 0;
  std::vector<std::pair<dev_t, ino_t>> folders;  // the folders on the walk path
};

// zlib's default level, spelled out: libzip's own default for Deflate is level 9,
// several times slower for a few per cent.
constexpr int kDeflateLevel = 6;

Status set_entry_options(Walk& w, zip_int64_t index, const std::string& entry) {
  if (zip_set_file_compression(w.za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
      zip_file_set_mtime(w.za, static_cast<zip_uint64_t>(index), w.stamp, 0) < 0)
    return fail("zip start_file {}: {}", entry, zip_text(w.za));
  return {};
}

Status add_file(Walk& w, const fs::path& path, std::string entry, std::uint64_t size) {
  auto* source =
      new FileSource{.pipeline = w.pipeline, .index = w.files.size(), .entry = entry, .size = size, .errors = w.errors};
  zip_error_init(&source->error);
  zip_source_t* zs = zip_source_function(w.za, &FileSource::callback, source);
  if (!zs) {
    zip_error_fini(&source->error);
    delete source;
    return fail("zip start_file {}: {}", entry, zip_text(w.za));
  }
  zip_int64_t index = zip_file_add(w.za, entry.c_str(), zs, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(zs);
    return fail("zip start_file {}: {}", entry, zip_text(w.za));
  }
  if (auto options = set_entry_options(w, index, entry); !options) return options;
  w.files.push_back({.path = path.string(), .size = size});
  ++w.count;
  return {};
}

Status add_dir_to_zip(Walk& w, const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("read_dir {}: {}", shown(dir), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("entry: {}", ec.message());
    const fs::path& path = it->path();
    struct stat st{};
    const bool exists = ::stat(path.c_str(), &st) == 0;  // links followed
    if (exists && w.skip_archive && st.st_dev == w.archive_dev && st.st_ino == w.archive_ino) continue;

    std::string rel = app::utf8_lossy(path.lexically_relative(w.base).native());
    if (rel.starts_with("dist") || rel.starts_with("target") || rel.starts_with("node_modules")) continue;
    const std::string name = path.filename().native();
    if (app::is_valid_utf8(name) && (name.ends_with(".tmp") || name.ends_with(".lock"))) continue;
    if (!exists) continue;  // a dangling link

    if (S_ISDIR(st.st_mode)) {
      // A link back to a folder on the walk path would walk it for ever.
      std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(w.folders.begin(), w.folders.end(), id) != w.folders.end()) continue;
      w.folders.push_back(id);
      auto walked = add_dir_to_zip(w, path);
      w.folders.pop_back();
      if (!walked) return walked;
    } else if (S_ISREG(st.st_mode)) {
      std::replace(rel.begin(), rel.end(), '\\', '/');
      if (auto added = add_file(w, path, std::move(rel), static_cast<std::uint64_t>(st.st_size)); !added) return added;
    }
  }
  return {};
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// Why an entry may not be written: nothing when its name and kind are safe.
std::optional<std::string> unsafe_entry(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '/')
    return fmt::format("Refusing unsafe path in archive: {}", app::utf8_lossy(name));
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
      ((attributes >> 16) & S_IFMT) == S_IFLNK)
    return fmt::format("Refusing symbolic link in archive: {}", app::utf8_lossy(name));
  return std::nullopt;
}

Result<std::string> read_manifest(zip_t* za, zip_uint64_t index) {
  constexpr std::uint64_t kMaxManifest = 1 << 20;
  zip_stat_t st;
  zip_file_t* file = zip_fopen_index(za, index, 0);
  if (!file || zip_stat_index(za, index, 0, &st) < 0) {
    std::string why = zip_text(za);
    if (file) zip_fclose(file);
    return fail("Read manifest: {}", why);
  }
  std::string text(std::min<std::uint64_t>(st.size, kMaxManifest) + 1, '\0');
  zip_int64_t n = zip_fread(file, text.data(), text.size());
  std::string why = n < 0 ? zip_file_strerror(file) : "";
  zip_fclose(file);
  if (n < 0) return fail("Read manifest: {}", why);
  if (static_cast<std::uint64_t>(n) > kMaxManifest) return fail("Read manifest: the manifest is too large");
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Streams one entry into a new file; the count of bytes is held to the
// entry's directory record.
Status extract_file(zip_t* za, zip_file_t* file, zip_uint64_t index, const std::string& name, const fs::path& target,
                    const fs::path& place) {
  zip_stat_t st;
  if (zip_stat_index(za, index, 0, &st) < 0) return fail("Read {}: {}", app::utf8_lossy(name), zip_text(za));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Create {}: {}", shown(place), errno_text(errno));
  std::vector<char> buffer(256 * 1024);
  std::uint64_t total = 0;
  Status result;
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      result = fail("Read {}: {}", app::utf8_lossy(name), zip_file_strerror(file));
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > st.size) {
      result = fail("Read {}: the entry is larger than its directory record", app::utf8_lossy(name));
      break;
    }
    if (auto w = files::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      result = fail("Write {}: {}", shown(place), w.error());
      break;
    }
  }
  if (::close(fd) != 0 && result) result = fail("Write {}: {}", shown(place), errno_text(errno));
  return result;
}

// Every entry but the manifest into `staging`; errors name the file by where
// it was going in the data folder.
Result<std::uint32_t> extract_entries(zip_t* za, const std::vector<std::string>& names, const fs::path& staging,
                                      const fs::path& data_dir) {
  std::uint32_t count = 0;
  fs::path made_parent;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == kManifestName) continue;
    const fs::path target = staging / name;
    const fs::path place = data_dir / name;
    if (name.ends_with('/') || name.ends_with('\\')) {
      if (auto made = files::create_dirs(target); !made) return fail("mkdir {}: {}", shown(place), made.error());
      continue;
    }
    // Entries come folder by folder: each parent is made once.
    if (target.parent_path() != made_parent) {
      if (auto made = files::create_dirs(target.parent_path()); !made)
        return fail("mkdir {}: {}", shown(place.parent_path()), made.error());
      made_parent = target.parent_path();
    }
    zip_file_t* file = zip_fopen_index(za, i, 0);
    if (!file) return fail("Read entry {}: {}", i, zip_text(za));
    auto written = extract_file(za, file, i, name, target, place);
    zip_fclose(file);
    if (!written) return fail(written.error());
    ++count;
  }
  return count;
}

}  // namespace

Result<fs::path> korv_dir() {
  auto home = data::home_folder();
  if (!home) return fail("Could not resolve home directory");
  return *home / ".korv";
}

Result<BackupResult> create_archive(const fs::path& data_dir, const fs::path& archive,
                                    std::chrono::system_clock::time_point now) {
  // The archive holds every secret of the data folder: it is the user's alone.
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Create file failed: {}", errno_text(errno));
  struct stat archive_st{};
  const bool skip_archive = ::fstat(fd, &archive_st) == 0;
  ::close(fd);

  DeflatePipeline pipeline(kDeflateLevel);  // outlives the writer, whose sources read from it
  int error = 0;
  ZipHandle za(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!za) return fail("Create file failed: {}", zip_code_text(error));

  Walk w{.za = za.get(),
         .base = data_dir,
         .archive_dev = archive_st.st_dev,
         .archive_ino = archive_st.st_ino,
         .skip_archive = skip_archive,
         .stamp = dos_utc_stamp(now),
         .errors = std::make_shared<FirstError>(),
         .pipeline = &pipeline};

  const std::string manifest = json::write_pretty(Manifest{.app = "korvane",
                                                           .version = 1,
                                                           .created_at = data::rfc3339_utc(now),
                                                           .app_version = std::string(app::APP_VERSION)});
  zip_source_t* ms = zip_source_buffer(za.get(), manifest.data(), manifest.size(), 0);
  if (!ms) return fail("Zip write manifest failed: {}", zip_text(za.get()));
  zip_int64_t mi = zip_file_add(za.get(), std::string(kManifestName).c_str(), ms, ZIP_FL_ENC_UTF_8);
  if (mi < 0) {
    zip_source_free(ms);
    return fail("Zip start_file failed: {}", zip_text(za.get()));
  }
  if (auto options = set_entry_options(w, mi, std::string(kManifestName)); !options)
    return fail("Zip start_file failed: {}", zip_text(za.get()));

  struct stat base_st{};
  if (::stat(data_dir.c_str(), &base_st) == 0) w.folders.push_back({base_st.st_dev, base_st.st_ino});
  if (auto walked = add_dir_to_zip(w, data_dir); !walked) return fail(walked.error());
  pipeline.start(std::move(w.files));

  if (zip_close(za.get()) < 0) {
    if (!w.errors->text.empty()) return fail(w.errors->text);
    zip_error_t* e = zip_get_error(za.get());
    if (zip_error_code_zip(e) == ZIP_ER_WRITE && !w.errors->writing.empty())
      return fail("zip write {}: {}", w.errors->writing, errno_text(zip_error_code_system(e)));
    return fail("Zip finish failed: {}", zip_text(za.get()));
  }
  (void)za.release();  // closed

  std::error_code ec;
  auto size = fs::file_size(archive, ec);
  return BackupResult{.path = shown(archive), .size_bytes = ec ? 0 : size, .file_count = w.count};
}

Result<RestoreResult> restore_archive(const fs::path& archive, const fs::path& data_dir, const fs::path& set_aside) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Open ZIP failed: {}", errno_text(errno));
  int code = 0;
  ZipHandle za(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!za) {
    ::close(fd);
    return fail("Read ZIP failed: {}", zip_code_text(code));
  }

  zip_int64_t manifest_index = zip_name_locate(za.get(), std::string(kManifestName).c_str(), 0);
  if (manifest_index < 0) return fail("Not a Korvane backup (manifest missing)");
  auto text = read_manifest(za.get(), static_cast<zip_uint64_t>(manifest_index));
  if (!text) return fail(text.error());
  auto manifest = json::read<Manifest>(*text);
  if (!manifest) return fail("Parse manifest: {}", manifest.error());
  if (manifest->app != "korvane") return fail("Backup file is not from Korvane");
  if (manifest->version > 1)
    return fail("Backup was created by a newer version (manifest v{}). Update the app and try again.", manifest->version);

  // Every entry is checked before anything is moved.
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name) return fail("Read entry {}: {}", i, zip_text(za.get()));
    names.emplace_back(name);
    if (names.back() == kManifestName) continue;
    if (auto unsafe = unsafe_entry(za.get(), static_cast<zip_uint64_t>(i), names.back())) return fail(*unsafe);
  }

  // A pre-restore name that is taken fails now, not after the extraction.
  struct stat st{};
  if (::lstat(data_dir.c_str(), &st) == 0 && ::lstat(set_aside.c_str(), &st) == 0)
    return fail("Could not move existing data aside: {}", errno_text(EEXIST));
  auto staging = StagingFolder::create(data_dir);
  if (!staging) return fail("{}{}", staging.error(), kNothingRestored);

  RestoreResult result{.restored_from = shown(archive)};
  auto extracted = extract_entries(za.get(), names, staging->path(), data_dir);
  if (!extracted) return fail("{}{}", extracted.error(), kNothingRestored);
  result.file_count = *extracted;
  auto aside = staging->swap_in(data_dir, set_aside);
  if (!aside) return fail(aside.error());
  result.backup_of_existing = std::move(*aside);
  return result;
}

Result<BackupResult> backup_create() {
  auto dir = korv_dir();
  if (!dir) return fail(dir.error());
  struct stat st{};
  if (::stat(dir->c_str(), &st) != 0) return fail("No data directory to back up at {}", shown(*dir));
  const auto now = std::chrono::system_clock::now();
  auto chosen = dialogs::show({.kind = dialogs::Kind::SaveFile,
                               .file_name = "korv-backup-" + local_stamp(now) + ".zip",
                               .filters = {{std::string(kZipFilter), {"zip"}}}});
  if (!chosen) return fail("Dialog channel: {}", chosen.error());
  if (!*chosen) return fail("Backup cancelled");
  return create_archive(*dir, **chosen, std::chrono::system_clock::now());
}

Result<RestoreResult> backup_restore() {
  auto chosen = dialogs::show({.kind = dialogs::Kind::OpenFile, .filters = {{std::string(kZipFilter), {"zip"}}}});
  if (!chosen) return fail("Dialog channel: {}", chosen.error());
  if (!*chosen) return fail("Restore cancelled");
  auto dir = korv_dir();
  if (!dir) return fail(dir.error());
  const fs::path set_aside =
      dir->parent_path() / fmt::format("{}.pre-restore-{}", runtime_mode::profile_name(), local_stamp(std::chrono::system_clock::now()));
  return restore_archive(**chosen, *dir, set_aside);
}

}  // namespace korv::backup
