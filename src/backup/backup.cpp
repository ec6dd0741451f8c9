#include "backup/backup.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <fmt/ranges.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "backup/deflate_pipeline.hpp"
#include "backup/folder_modes.hpp"
#include "backup/staging_folder.hpp"
#include "core/app_version.hpp"
#include "core/bounded_read.hpp"
#include "core/caller_place.hpp"
#include "core/dialogs.hpp"
#include "core/dir_cursor.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "data/businesses.hpp"
#include "data/data_folder.hpp"
#include "data/pending_saves.hpp"
#include "workspace_pilot/runtime_mode.hpp"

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
std::string shown(const fs::path& p) { return utf8::utf8_lossy(p.native()); }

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

// The folders the walk entered, each by its parent and its name there, so
// that the pipeline opens the files by descriptors as the walk found them.
struct FolderNode {
  std::size_t parent = 0;  // the root (0) is its own parent
  std::size_t depth = 0;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string entry;      // its path below the data folder, with a slash after each name
  mode_t mode = 0700;     // its permission bits
  bool in_archive = false;  // its folder entry written
};

struct WalkedFile {
  std::size_t folder;
  std::string name;
};

struct Walk {
  zip_t* za;
  fs::path base;
  std::vector<std::pair<dev_t, ino_t>> skip;  // the archive being written, and the one it replaces
  std::time_t stamp;
  std::shared_ptr<FirstError> errors;
  std::vector<FileToCompress> files;  // in the order of their entries
  std::vector<WalkedFile> walked;     // the same files, by folder
  std::vector<FolderNode> folders;
  std::uint32_t count = 0;
  DeflatePipeline* pipeline;
};

// Opens the walked files for the pipeline with one cursor that follows the
// walk's folders: the files come in walk order, so it moves as the walk did.
class WalkedFileOpener {
 public:
  WalkedFileOpener(fs::path base, std::vector<FolderNode> folders, std::vector<WalkedFile> files)
      : base_(std::move(base)), folders_(std::move(folders)), files_(std::move(files)) {}

  int open(std::size_t index) {
    const WalkedFile& f = files_[index];
    if (int e = move_to(f.folder)) return -e;
    // Non-blocking: a pipe put in the file's place since the walk fails its
    // read instead of holding the backup.
    const int fd = ::openat(cursor_->fd(), f.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }

 private:
  int enter(std::size_t node) {
    if (int e = cursor_->enter(folders_[node].name, true)) return e;
    path_.push_back(node);
    // Another folder in its place since the walk: not the one walked.
    return cursor_->dev() == folders_[node].dev && cursor_->ino() == folders_[node].ino ? 0 : ESTALE;
  }
  int move_to(std::size_t node) {
    if (!cursor_) {
      auto root = files::DirCursor::open(base_, true);
      if (!root) return root.error();
      cursor_.emplace(std::move(*root));
      path_ = {0};
    }
    // Up from both ends to the folder they share, then down to the file's.
    std::vector<std::size_t> down;
    while (folders_[node].depth > path_.size() - 1) {
      down.push_back(node);
      node = folders_[node].parent;
    }
    while (path_.size() - 1 > folders_[node].depth || path_.back() != node) {
      if (path_.size() - 1 == folders_[node].depth) {
        down.push_back(node);
        node = folders_[node].parent;
      }
      if (int e = cursor_->leave()) return e;
      path_.pop_back();
    }
    for (auto it = down.rbegin(); it != down.rend(); ++it)
      if (int e = enter(*it)) return e;
    return 0;
  }

  fs::path base_;
  const std::vector<FolderNode> folders_;
  const std::vector<WalkedFile> files_;
  std::optional<files::DirCursor> cursor_;
  std::vector<std::size_t> path_;  // the folder at each level of the cursor
};

// zlib's default level, spelled out: libzip's own default for Deflate is level 9,
// several times slower for a few per cent.
constexpr int kDeflateLevel = 6;

Status set_entry_options(Walk& w, zip_int64_t index, const std::string& entry) {
  if (zip_set_file_compression(w.za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
      zip_file_set_mtime(w.za, static_cast<zip_uint64_t>(index), w.stamp, 0) < 0)
    return fail("zip start_file {}: {}", utf8::utf8_lossy(entry), zip_text(w.za));
  return {};
}

// A name that is not UTF-8 is stored as its bytes, without the UTF-8 flag,
// and read back the same way, so it restores to the same bytes. libzip takes
// no control character but tab, line feed and carriage return in a name it
// is told is UTF-8; such a name goes as its bytes too.
zip_flags_t name_encoding(std::string_view entry) {
  const bool control = std::ranges::any_of(entry, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
  return utf8::is_valid_utf8(entry) && !control ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS;
}

// The names of an entry's path, "." and empty ones left out.
std::vector<std::string_view> entry_components(std::string_view name) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0; from <= name.size();) {
    std::size_t to = name.find('/', from);
    if (to == std::string_view::npos) to = name.size();
    std::string_view part = name.substr(from, to - from);
    if (!part.empty() && part != ".") out.push_back(part);
    from = to + 1;
  }
  return out;
}

bool unix_type_is(zip_t* za, zip_uint64_t index, mode_t type) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  return zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
         ((attributes >> 16) & S_IFMT) == type;
}

// A name ending in a slash is a folder; one ending in a backslash too, as
// tools that write backslashes for slashes mean it, unless the entry is
// recorded as a Unix file: then the backslash is the last byte of its name.
bool names_a_folder(zip_t* za, zip_uint64_t index, std::string_view name) {
  return name.ends_with('/') || (name.ends_with('\\') && !unix_type_is(za, index, S_IFREG));
}

enum class NameFault { Unsafe, TooLong };

// Why a restore refuses an entry's name, whichever wrote the archive: a
// backup refuses the same names, so that it never makes one it cannot restore.
std::optional<NameFault> name_fault(std::string_view name) {
  auto parts = entry_components(name);
  if (parts.empty() || name.front() == '/' || std::ranges::find(parts, "..") != parts.end()) return NameFault::Unsafe;
  if (std::ranges::any_of(parts, [](std::string_view p) { return p.size() > NAME_MAX; })) return NameFault::TooLong;
  return std::nullopt;
}

// Why an entry may not be written: nothing when its name and kind are safe
// and it can be written as it is.
std::optional<std::string> unsafe_entry(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (auto fault = name_fault(name)) {
    if (*fault == NameFault::Unsafe) return fmt::format("Refusing unsafe path in archive: {}", utf8::utf8_lossy(name));
    return fmt::format("Refusing a name longer than {} bytes in archive: {}", NAME_MAX, utf8::utf8_lossy(name));
  }
  if (unix_type_is(za, index, S_IFLNK)) return fmt::format("Refusing symbolic link in archive: {}", utf8::utf8_lossy(name));
  return std::nullopt;
}

// The format keeps a name's length in 16 bits.
constexpr std::size_t kMaxEntryName = 0xFFFF;

Status add_folder_entry(Walk& w, const std::string& entry, mode_t mode);

// The folder entries of `folder` and the folders above it that need one and
// have none yet, the shallowest first.
Status add_folder_entries(Walk& w, std::size_t folder) {
  std::vector<std::size_t> chain;
  for (std::size_t node = folder; node != 0 && !w.folders[node].in_archive; node = w.folders[node].parent)
    chain.push_back(node);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    FolderNode& node = w.folders[*it];
    node.in_archive = true;
    if (node.mode == 0700) continue;
    if (auto added = add_folder_entry(w, node.entry, node.mode); !added) return added;
  }
  return {};
}

// The entry's name is the file's path below the data folder, every byte as
// it is: a backslash is a byte of a Linux name like any other.
Status add_file(Walk& w, std::size_t folder, const std::string& name, const std::string& entry, const struct stat& st) {
  const std::string full = shown(w.base / entry);
  if (entry.size() > kMaxEntryName)
    return fail("zip start_file {}: a path longer than {} bytes, which an archive cannot name", utf8::utf8_lossy(entry),
                kMaxEntryName);
  if (auto fault = name_fault(entry))
    return fail("zip start_file {}: {}, which a restore refuses", utf8::utf8_lossy(entry),
                *fault == NameFault::Unsafe ? "an unsafe path" : fmt::format("a name longer than {} bytes", NAME_MAX));
  if (auto folders = add_folder_entries(w, folder); !folders) return folders;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto* source =
      new FileSource{.pipeline = w.pipeline, .index = w.files.size(), .entry = utf8::utf8_lossy(entry), .size = size, .errors = w.errors};
  zip_error_init(&source->error);
  zip_source_t* zs = zip_source_function(w.za, &FileSource::callback, source);
  if (!zs) {
    zip_error_fini(&source->error);
    delete source;
    return fail("zip start_file {}: {}", utf8::utf8_lossy(entry), zip_text(w.za));
  }
  zip_int64_t index = zip_file_add(w.za, entry.c_str(), zs, name_encoding(entry));
  if (index < 0) {
    zip_source_free(zs);
    return fail("zip start_file {}: {}", utf8::utf8_lossy(entry), zip_text(w.za));
  }
  if (auto options = set_entry_options(w, index, entry); !options) return options;
  // The permission bits come back on restore (an engine's programs stay
  // executable); set-id bits are not kept.
  if (zip_file_set_external_attributes(w.za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFREG | (st.st_mode & 0777)) << 16) < 0)
    return fail("zip start_file {}: {}", utf8::utf8_lossy(entry), zip_text(w.za));
  w.files.push_back({.path = full, .size = size});
  w.walked.push_back({.folder = folder, .name = name});
  ++w.count;
  return {};
}

// A restore makes folders 0700; a folder with other bits (a program's
// 0755 folder) gets an entry of its own that holds them, so they come back.
// Written before the first file below it, so an empty folder stays out of
// the archive as before.
Status add_folder_entry(Walk& w, const std::string& entry, mode_t mode) {
  if (entry.size() > kMaxEntryName)
    return fail("zip start_file {}: a path longer than {} bytes, which an archive cannot name", utf8::utf8_lossy(entry),
                kMaxEntryName);
  const zip_int64_t index = zip_dir_add(w.za, entry.c_str(), name_encoding(entry));
  if (index < 0) return fail("zip start_file {}: {}", utf8::utf8_lossy(entry), zip_text(w.za));
  if (auto options = set_entry_options(w, index, entry); !options) return options;
  if (zip_file_set_external_attributes(w.za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFDIR | mode) << 16) < 0)
    return fail("zip start_file {}: {}", utf8::utf8_lossy(entry), zip_text(w.za));
  return {};
}

// Walks the data folder by descriptors (core/dir_cursor), so neither depth
// nor path length leaves a file out; a file that cannot be stored fails the
// backup with its name.
Status add_dir_to_zip(Walk& w) {
  auto root = files::DirCursor::open(w.base, true);
  if (!root) return fail("read_dir {}: {}", shown(w.base), errno_text(root.error()));
  files::DirCursor& c = *root;
  w.folders.push_back({.dev = c.dev(), .ino = c.ino()});
  struct Level {
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t node = 0;
    std::size_t prefix = 0;  // the length of `rel` at this folder
  };
  std::vector<Level> levels;
  std::string rel;  // the current folder relative to the base, with a slash after each name
  std::set<std::pair<dev_t, ino_t>> on_path{{c.dev(), c.ino()}};
  auto list = [&](std::size_t node) -> Status {
    auto names = files::list_folder(c.fd());
    if (!names) return fail("read_dir {}: {}", shown(w.base / rel), errno_text(names.error()));
    levels.push_back({.names = std::move(*names), .node = node, .prefix = rel.size()});
    return {};
  };
  if (auto listed = list(0); !listed) return listed;
  while (!levels.empty()) {
    if (levels.back().next == levels.back().names.size()) {
      const FolderNode& left = w.folders[levels.back().node];
      on_path.erase({left.dev, left.ino});
      levels.pop_back();
      if (levels.empty()) break;
      rel.resize(levels.back().prefix);
      if (int e = c.leave()) return fail("read_dir {}: {}", shown(w.base / rel), errno_text(e));
      continue;
    }
    Level& level = levels.back();
    const std::string name = level.names[level.next++];
    const std::size_t folder = level.node;
    const bool top = levels.size() == 1;
    struct stat st{};
    const bool exists = ::fstatat(c.fd(), name.c_str(), &st, 0) == 0;  // links followed
    if (!exists && errno != ENOENT && errno != ELOOP)  // gone or dangling: nothing to store
      return fail("open {}: {}", shown(w.base / (rel + name)), errno_text(errno));
    if (exists && std::find(w.skip.begin(), w.skip.end(), std::pair{st.st_dev, st.st_ino}) != w.skip.end()) continue;

    // Only top-level names can begin so: deeper paths begin with their top-level folder.
    if (top) {
      const std::string text = utf8::utf8_lossy(name);
      if (text.starts_with("dist") || text.starts_with("target") || text.starts_with("node_modules")) continue;
      // Saves under way: their records and staging copies go with them.
      if (text == data::kPendingSavesFolder) continue;
    }
    if (utf8::is_valid_utf8(name) && (name.ends_with(".tmp") || name.ends_with(".lock"))) continue;
    if (!exists) continue;

    if (S_ISDIR(st.st_mode)) {
      // A link back to a folder on the walk path would walk it for ever.
      if (!on_path.insert({st.st_dev, st.st_ino}).second) continue;
      if (int e = c.enter(name, true)) return fail("read_dir {}: {}", shown(w.base / (rel + name)), errno_text(e));
      if (c.dev() != st.st_dev || c.ino() != st.st_ino)
        return fail("read_dir {}: {}", shown(w.base / (rel + name)), errno_text(ESTALE));
      const std::size_t node = w.folders.size();
      rel += name;
      rel += '/';
      w.folders.push_back({.parent = folder,
                           .depth = levels.size(),
                           .name = name,
                           .dev = st.st_dev,
                           .ino = st.st_ino,
                           .entry = rel,
                           .mode = static_cast<mode_t>(st.st_mode & 0777)});
      if (auto listed = list(node); !listed) return listed;
    } else if (S_ISREG(st.st_mode)) {
      if (auto added = add_file(w, folder, name, rel + name, st); !added) return added;
    }
  }
  return {};
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// The permission bits a folder entry was stored with, if any.
std::optional<mode_t> folder_entry_mode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX)
    return std::nullopt;
  const mode_t mode = (attributes >> 16) & 0777;
  const mode_t type = (attributes >> 16) & S_IFMT;
  if (type != S_IFDIR || mode == 0) return std::nullopt;
  return mode;
}

// The permission bits an entry was stored with; 0600 when it has none.
mode_t entry_mode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX) return 0600;
  const mode_t mode = (attributes >> 16) & 0777;
  const mode_t type = (attributes >> 16) & S_IFMT;
  return mode != 0 && (type == 0 || type == S_IFREG) ? mode : 0600;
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

// Streams one entry into a new file in `dir_fd`; the count of bytes is
// held to the entry's directory record.
Status extract_file(zip_t* za, zip_file_t* file, zip_uint64_t index, const std::string& name, int dir_fd,
                    std::string_view base, const fs::path& place) {
  zip_stat_t st;
  if (zip_stat_index(za, index, 0, &st) < 0) return fail("Read {}: {}", utf8::utf8_lossy(name), zip_text(za));
  int fd = ::openat(dir_fd, std::string(base).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Create {}: {}", shown(place), errno_text(errno));
  std::vector<char> buffer(256 * 1024);
  std::uint64_t total = 0;
  Status result;
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      result = fail("Read {}: {}", utf8::utf8_lossy(name), zip_file_strerror(file));
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > st.size) {
      result = fail("Read {}: the entry is larger than its directory record", utf8::utf8_lossy(name));
      break;
    }
    if (auto w = files::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      result = fail("Write {}: {}", shown(place), w.error());
      break;
    }
  }
  if (result && ::fchmod(fd, entry_mode(za, index)) != 0) result = fail("Write {}: {}", shown(place), errno_text(errno));
  if (::close(fd) != 0 && result) result = fail("Write {}: {}", shown(place), errno_text(errno));
  return result;
}

// A cursor in an extracted tree that goes to an entry's folder, making the
// folders on the way.
struct TreeWalk {
  files::DirCursor c;
  std::vector<std::string> at;  // the folder the cursor is in, below the tree's root

  // Makes the first `n` folders of `parts` and goes into the last.
  Status go_to(const std::vector<std::string_view>& parts, std::size_t n, const fs::path& place) {
    std::size_t common = 0;
    while (common < at.size() && common < n && at[common] == parts[common]) ++common;
    while (at.size() > common) {
      if (int e = c.leave()) return fail("mkdir {}: {}", shown(place), errno_text(e));
      at.pop_back();
    }
    while (at.size() < n) {
      const std::string part(parts[at.size()]);
      if (::mkdirat(c.fd(), part.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("mkdir {}: {}", shown(place), errno_text(errno));
      if (int e = c.enter(part, false)) return fail("mkdir {}: {}", shown(place), errno_text(e));
      at.push_back(part);
    }
    return {};
  }
};

// A folder entry's permission bits, kept for once the tree is in place.
using FolderModes = std::vector<std::pair<std::vector<std::string_view>, mode_t>>;

// Every entry but the manifest into `staging`, by descriptors relative to
// their folders, so depth and path length do not matter; errors name the
// file by where it was going in the data folder. The folders stay the
// owner's alone: their own bits (a 0500 or 0000 folder) go into
// `folder_modes`, since a staged tree that cannot be entered could be
// neither flushed nor removed when the restore fails.
Result<std::uint32_t> extract_entries(zip_t* za, const std::vector<std::string>& names, const fs::path& staging,
                                      const fs::path& data_dir, FolderModes& folder_modes) {
  auto root = files::DirCursor::open(staging, false);
  if (!root) return fail("Could not create data dir: {}", errno_text(root.error()));
  TreeWalk walk{std::move(*root), {}};
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == kManifestName) continue;
    const fs::path place = data_dir / name;
    const auto parts = entry_components(name);
    if (names_a_folder(za, i, name)) {
      if (auto made = walk.go_to(parts, parts.size(), place); !made) return fail(made.error());
      if (auto mode = folder_entry_mode(za, i)) folder_modes.emplace_back(parts, *mode);
      continue;
    }
    if (auto made = walk.go_to(parts, parts.size() - 1, place.parent_path()); !made) return fail(made.error());
    zip_file_t* file = zip_fopen_index(za, i, 0);
    if (!file) return fail("Read entry {}: {}", i, zip_text(za));
    auto written = extract_file(za, file, i, name, walk.c.fd(), parts.back(), place);
    zip_fclose(file);
    if (!written) return fail(written.error());
    ++count;
  }
  return count;
}

// The archive's folder bits on the restored data folder `data`, deepest
// first, so that each folder is still reached. The data is in place by now:
// a folder whose bits cannot be set (a file system that keeps none) stays
// the owner's alone.
void apply_folder_modes(const fs::path& data, FolderModes& folder_modes, const fs::path& data_dir) {
  auto root = files::DirCursor::open(data, false);
  if (!root) return;
  TreeWalk walk{std::move(*root), {}};
  std::ranges::stable_sort(folder_modes, std::greater<>{}, [](const auto& f) { return f.first.size(); });
  for (const auto& [parts, mode] : folder_modes) {
    const fs::path place = data_dir / fmt::format("{}", fmt::join(parts, "/"));
    if (walk.go_to(parts, parts.size(), place)) (void)::fchmod(walk.c.fd(), mode);
  }
}

// The bits, each "{octal mode}\0{path}\0", into kFolderModesFile of the
// staged tree, flushed with it when it is sealed.
Status record_folder_modes(const fs::path& staging, const FolderModes& folder_modes, const fs::path& data_dir) {
  if (folder_modes.empty()) return {};
  std::string text;
  for (const auto& [parts, mode] : folder_modes) {
    text += fmt::format("{:o}", mode);
    text.push_back('\0');
    text += fmt::format("{}", fmt::join(parts, "/"));
    text.push_back('\0');
  }
  const fs::path file = staging / std::string(kFolderModesFile);
  process::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("Could not create data dir: {}", errno_text(errno));
  if (auto written = files::write_all(fd.get(), text); !written) return fail("Write {}: {}", shown(data_dir / file.filename()), written.error());
  return {};
}

// The folder a backup works in, beside the chosen name: made with a short
// name of its own (so a chosen name of 255 bytes still works), noted in the
// save's record before it is made, and held by descriptor from then on, so
// that another user who renames it or puts a link at its name meanwhile
// gets nothing: everything goes through the descriptor, and the finished
// archive leaves it for the chosen name only as the item made.
class WorkFolder {
 public:
  static Result<WorkFolder> make(const files::Place& place, data::PendingSave& pending) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      WorkFolder work(place.folder.get(), ".korv-backup-" + files::random_name_part(12));
      pending.will_make_folder_at(work.dir_, place.folder_path, work.name_);
      if (::mkdirat(work.dir_, work.name_.c_str(), 0700) != 0) {
        err = errno;
        pending.not_made_at(work.dir_, place.folder_path, work.name_);
        continue;
      }
      // What stands at the name now must be the folder just made: a folder,
      // this user's (no one else can make one of ours) and empty. Its link
      // count and bits say nothing on every file system (btrfs counts 1; a
      // USB stick's gives every folder its mount's bits), so the bits are
      // set here where the file system keeps them.
      work.fd_.reset(::openat(work.dir_, work.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const bool ours = work.fd_ && ::fstat(work.fd_.get(), &work.st_) == 0 && S_ISDIR(work.st_.st_mode) &&
                        work.st_.st_uid == ::geteuid();
      if (ours) (void)::fchmod(work.fd_.get(), 0700);
      auto names = ours ? files::list_folder(work.fd_.get()) : std::expected<std::vector<std::string>, int>{};
      if (!ours || !names || !names->empty()) {
        work.fd_.reset();
        return fail("{} was replaced by another user's item", shown(place.folder_path / work.name_));
      }
      pending.made_at(work.dir_, place.folder_path, work.name_, work.st_);
      return work;
    }
    return fail(errno_text(err));
  }
  WorkFolder(WorkFolder&&) = default;
  ~WorkFolder() { (void)give_up(); }
  // Emptied through its descriptor (no one else may write in it); the name
  // removed only while it is still this folder's. Where another user moved
  // it away, where it is left now.
  std::optional<std::string> give_up() {
    if (!fd_) return std::nullopt;
    if (auto names = files::list_folder(fd_.get()))
      for (const auto& n : *names) (void)files::remove_tree_at(fd_.get(), n);
    std::optional<std::string> left;
    if (names_this(dir_, name_)) {
      ::unlinkat(dir_, name_.c_str(), AT_REMOVEDIR);
    } else {
      const auto at = files::where_now(fd_.get());
      left = at ? utf8::utf8_lossy(*at) : name_;
    }
    fd_.reset();
    return left;
  }

  int fd() const { return fd_.get(); }
  const struct stat& st() const { return st_; }
  // The archive's name inside it, as the archive library takes it: through
  // the descriptor, never the folder's name.
  std::string inside(std::string_view name) const { return fmt::format("/proc/self/fd/{}/{}", fd_.get(), name); }
  // Whether the entry `name` of `dir` is the folder itself (not a link to it).
  bool names_this(int dir, const std::string& name) const {
    struct stat st{};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == st_.st_dev &&
           st.st_ino == st_.st_ino;
  }

 private:
  WorkFolder(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  int dir_;
  std::string name_;
  process::UniqueFd fd_;
  struct stat st_{};
};

// The archive's name in the work folder: short, whatever the chosen name.
constexpr const char* kArchiveInWork = "archive.zip";
// A work folder that another user moved away: emptied, not removed at a
// name that user chose.
constexpr const char* kWorkFolderLeft = "the backup's work folder, emptied, is left at {}, where another user moved it";

// The archive written in `work` and renamed out of it to the chosen name.
// `before_rename` is told the finished archive just before it takes the
// chosen name.
using BeforeRename = std::function<void(const struct stat&)>;
Result<BackupResult> write_archive(const fs::path& data_dir, const fs::path& archive, const files::Place& place,
                                   WorkFolder& work, std::chrono::system_clock::time_point now,
                                   const BeforeRename& before_rename);

}  // namespace

Result<fs::path> korv_dir() {
  auto home = data::home_folder();
  if (!home) return fail("Could not resolve home directory");
  return *home / ".korv";
}

Result<BackupResult> create_archive(const fs::path& data_dir, const fs::path& archive,
                                    std::chrono::system_clock::time_point now) {
  // The archive is written in a new folder of the user's alone (0700: the
  // archive holds every secret of the data folder) beside the chosen name,
  // and renamed out of it over that name once complete, so an earlier
  // archive there stays whole through a crash or a full disk. The archive
  // library's own temporaries land in that folder too: the save's record
  // names the folder before it is made, and the next start removes a killed
  // backup's folder whole.
  auto place = files::find_place(archive.native(), files::AtEnd::Follow);
  if (!place) return fail("Create file failed: {}", place.error());
  data::PendingSave pending(data_dir, place->path());
  auto work = WorkFolder::make(*place, pending);
  if (!work) return fail("Create file failed: {}", work.error());
  // Cut short (a kill, a quit past its bound), the archive is not made, and
  // its work folder goes at the next start: that start says so, unless the
  // finished archive had already taken the chosen name.
  const std::string not_made =
      fmt::format("[Backup] The backup to {} was cut short when the program ended: it was not made", shown(place->path()));
  pending.say_if_cut_short(not_made);
  auto written = write_archive(data_dir, archive, *place, *work, now, [&](const struct stat& finished) {
    pending.say_unless_placed_at(not_made, {place->folder.get(), place->folder_path, place->name}, finished);
  });
  if (const auto left = work->give_up()) {
    if (!written) return fail("{}; {}", written.error(), fmt::format(kWorkFolderLeft, *left));
    std::fprintf(stderr, "[Backup] %s\n", fmt::format(kWorkFolderLeft, *left).c_str());
  }
  return written;
}

namespace {

Result<BackupResult> write_archive(const fs::path& data_dir, const fs::path& archive, const files::Place& place,
                                   WorkFolder& work, std::chrono::system_clock::time_point now,
                                   const BeforeRename& before_rename) {
  // Created 0600 before the library writes a byte.
  process::UniqueFd created(::openat(work.fd(), kArchiveInWork, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!created) return fail("Create file failed: {}", errno_text(errno));
  created.reset();
  const std::string temp = work.inside(kArchiveInWork);
  std::vector<std::pair<dev_t, ino_t>> skip;  // never put into itself, nor the archive it replaces
  skip.emplace_back(work.st().st_dev, work.st().st_ino);
  struct stat st{};
  if (::fstatat(place.folder.get(), place.name.c_str(), &st, 0) == 0) skip.emplace_back(st.st_dev, st.st_ino);

  std::optional<WalkedFileOpener> opener;   // outlives the pipeline, which reads through it
  DeflatePipeline pipeline(kDeflateLevel);  // outlives the writer, whose sources read from it
  int error = 0;
  ZipHandle za(zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!za) return fail("Create file failed: {}", zip_code_text(error));

  Walk w{.za = za.get(),
         .base = data_dir,
         .skip = std::move(skip),
         .stamp = dos_utc_stamp(now),
         .errors = std::make_shared<FirstError>(),
         .pipeline = &pipeline};

  const std::string manifest = json::write_pretty(Manifest{.app = "korvane",
                                                           .version = 1,
                                                           .created_at = data::rfc3339_utc(now),
                                                           .app_version = std::string(APP_VERSION)});
  zip_source_t* ms = zip_source_buffer(za.get(), manifest.data(), manifest.size(), 0);
  if (!ms) return fail("Zip write manifest failed: {}", zip_text(za.get()));
  zip_int64_t mi = zip_file_add(za.get(), std::string(kManifestName).c_str(), ms, ZIP_FL_ENC_UTF_8);
  if (mi < 0) {
    zip_source_free(ms);
    return fail("Zip start_file failed: {}", zip_text(za.get()));
  }
  // The owner's alone, as the archive itself is.
  if (auto options = set_entry_options(w, mi, std::string(kManifestName));
      !options || zip_file_set_external_attributes(za.get(), static_cast<zip_uint64_t>(mi), 0, ZIP_OPSYS_UNIX,
                                                   static_cast<zip_uint32_t>(S_IFREG | 0600) << 16) < 0)
    return fail("Zip start_file failed: {}", zip_text(za.get()));

  if (auto walked = add_dir_to_zip(w); !walked) return fail(walked.error());
  opener.emplace(data_dir, std::move(w.folders), std::move(w.walked));
  pipeline.start(std::move(w.files), [&opener](std::size_t index) { return opener->open(index); });

  if (zip_close(za.get()) < 0) {
    if (!w.errors->text.empty()) return fail(w.errors->text);
    zip_error_t* e = zip_get_error(za.get());
    if (zip_error_code_zip(e) == ZIP_ER_WRITE && !w.errors->writing.empty())
      return fail("zip write {}: {}", w.errors->writing, errno_text(zip_error_code_system(e)));
    return fail("Zip finish failed: {}", zip_text(za.get()));
  }
  (void)za.release();  // closed
  // The library put its finished file at the name: opened through the
  // descriptor, flushed, its bits made the owner's alone whatever the
  // library gave it, and only that very file renamed out to the chosen name.
  process::UniqueFd finished(::openat(work.fd(), kArchiveInWork, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat made{};
  if (!finished || ::fstat(finished.get(), &made) != 0 || !S_ISREG(made.st_mode) || ::fchmod(finished.get(), 0600) != 0 ||
      ::fsync(finished.get()) != 0)
    return fail("Zip finish failed: {}", errno_text(errno));
  before_rename(made);
  if (::renameat(work.fd(), kArchiveInWork, place.folder.get(), place.name.c_str()) != 0)
    return fail("Zip finish failed: {}", errno_text(errno));
  files::flush_folder(place.folder.get());
  return BackupResult{.path = shown(archive), .size_bytes = static_cast<std::uint64_t>(made.st_size), .file_count = w.count};
}

}  // namespace

Result<RestoreResult> restore_archive(const fs::path& archive, const fs::path& data_dir, const fs::path& set_aside) {
  // The archive a chooser named: found on the resolver's walk and opened from
  // the folder found, a regular file only, so another user's link in a
  // shared folder does not lead the restore to a private backup and a FIFO
  // is refused at once, not waited on for a writer.
  auto opened = files::open_file_found(archive.native());
  if (!opened) return fail("Open ZIP failed: {}", opened.error().message);
  int fd = opened->release();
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

  // Every entry is checked before anything is moved, or extracted.
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    // Raw: the bytes stored, which for a name that is not UTF-8 are its own.
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return fail("Read entry {}: {}", i, zip_text(za.get()));
    names.emplace_back(name);
    if (names.back() == kManifestName) continue;
    if (auto unsafe = unsafe_entry(za.get(), static_cast<zip_uint64_t>(i), names.back())) return fail(*unsafe);
  }

  const RestorePlace place = restore_place(data_dir, set_aside);
  // A pre-restore name that is taken fails now, not after the extraction.
  struct stat st{};
  if (::lstat(place.data.c_str(), &st) == 0 && ::lstat(place.set_aside.c_str(), &st) == 0)
    return fail("Could not move existing data aside: {}", errno_text(EEXIST));
  auto staging = StagingFolder::create(place.data, shown(archive));
  if (!staging) return fail("{}{}", staging.error(), kNothingRestored);

  RestoreResult result{.restored_from = shown(archive)};
  FolderModes folder_modes;
  auto extracted = extract_entries(za.get(), names, staging->path(), data_dir, folder_modes);
  if (!extracted) return fail("{}{}", extracted.error(), kNothingRestored);
  result.file_count = *extracted;
  if (auto recorded = record_folder_modes(staging->path(), folder_modes, data_dir); !recorded)
    return fail("{}{}", recorded.error(), kNothingRestored);
  auto aside = staging->swap_in(place.data, place.set_aside);
  if (!aside) return fail(aside.error());
  apply_folder_modes(place.data, folder_modes, data_dir);
  if (process::UniqueFd data(::open(place.data.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); data)
    ::unlinkat(data.get(), std::string(kFolderModesFile).c_str(), 0);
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

namespace {

fs::path pre_restore_folder(const fs::path& data_dir) {
  return data_dir.parent_path() /
         fmt::format("{}.pre-restore-{}", runtime_mode::profile_name(), local_stamp(std::chrono::system_clock::now()));
}

}  // namespace

void apply_recorded_folder_modes(const fs::path& data, const fs::path& shown_dir) {
  process::UniqueFd dir(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  constexpr std::size_t kBound = 64 << 20;
  auto text = files::read_regular_file_at(dir.get(), std::string(kFolderModesFile), kBound, files::LastLink::Refuse);
  if (!text) return;
  std::vector<std::string> fields;
  for (std::size_t from = 0; from < text->size();) {
    const std::size_t end = text->find('\0', from);
    if (end == std::string::npos) break;
    fields.push_back(text->substr(from, end - from));
    from = end + 1;
  }
  FolderModes folder_modes;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    mode_t mode = 0;
    auto [at, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), mode, 8);
    if (ec != std::errc() || at != fields[i].data() + fields[i].size() || mode > 07777) continue;
    auto parts = entry_components(fields[i + 1]);
    if (!parts.empty() && std::ranges::find(parts, std::string_view("..")) == parts.end()) folder_modes.emplace_back(std::move(parts), mode);
  }
  apply_folder_modes(data, folder_modes, shown_dir);
  ::unlinkat(dir.get(), std::string(kFolderModesFile).c_str(), 0);
}

void finish_interrupted_restores() {
  auto dir = korv_dir();
  if (!dir) return;
  (void)finish_interrupted_restores(*dir, [&] { return pre_restore_folder(*dir); });
}

Result<RestoreResult> backup_restore() {
  auto chosen = dialogs::show({.kind = dialogs::Kind::OpenFile, .filters = {{std::string(kZipFilter), {"zip"}}}});
  if (!chosen) return fail("Dialog channel: {}", chosen.error());
  if (!*chosen) return fail("Restore cancelled");
  auto dir = korv_dir();
  if (!dir) return fail(dir.error());
  return restore_archive(**chosen, *dir, pre_restore_folder(*dir));
}

}  // namespace korv::backup
