#include "files/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "app/utf8_text.hpp"
#include "core/bounded_read.hpp"
#include "core/caller_place.hpp"
#include "core/caller_path.hpp"
#include "core/dir_cursor.hpp"
#include "core/file_copy.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"
#include "core/unicode_space.hpp"
#include "data/folder_copy.hpp"
#include "data/pending_saves.hpp"
#include "files/fs_entry.hpp"
#include "files/in_place_save.hpp"
#include "files/move_by_copy.hpp"
#include "platform/crypto.hpp"

namespace korv::file_browser {
namespace {

namespace fs = std::filesystem;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string_view> image_mime(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"},  {"svg", "image/svg+xml"}};
  for (auto [e, mime] : kTypes)
    if (e == ext) return mime;
  return std::nullopt;
}

// The path without trailing "/" and "/." components; "" for the root.
std::string_view trim_trailing(std::string_view p) {
  for (;;) {
    if (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    else if (p.size() > 2 && p.ends_with("/.")) p.remove_suffix(2);
    else break;
  }
  return p == "/" ? std::string_view() : p;
}

// The last component, unless it is ".." or there is none.
std::optional<std::string> final_name(std::string_view path) {
  auto p = trim_trailing(path);
  if (p.empty()) return std::nullopt;
  auto slash = p.rfind('/');
  auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == ".." || name == "." || name.empty()) return std::nullopt;
  return std::string(name);
}

// The folder holding the last component ("" for a bare name); nothing for
// the root or an empty path.
std::optional<fs::path> parent_of(std::string_view path) {
  auto p = trim_trailing(path);
  if (p.empty()) return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return fs::path();
  return fs::path(std::string(slash == 0 ? p.substr(0, 1) : p.substr(0, slash)));
}

// Whether the open file holds an extended attribute that a new file would
// not: an ACL, a user's attribute, a capability. The security label every
// file gets from its folder does not count.
bool has_own_attributes(int fd) {
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size <= 0) return false;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(fd, names.data(), names.size());
  if (size < 0) return errno == ERANGE;  // grew meanwhile: there are some
  names.resize(static_cast<std::size_t>(size));
  for (std::size_t at = 0; at < names.size();) {
    auto end = names.find('\0', at);
    if (end == std::string::npos) end = names.size();
    if (std::string_view(names).substr(at, end - at) != "security.selinux") return true;
    at = end + 1;
  }
  return false;
}

// Whether renaming a new file over the open file `existing` (in the state
// `st`) would change the file for its other names or users; `fresh` is the
// new file as made in its folder.
bool replacing_changes_it(int existing, const struct stat& st, int fresh_fd) {
  struct stat fresh {};
  if (::fstat(fresh_fd, &fresh) != 0) return true;
  return st.st_nlink > 1 || st.st_uid != fresh.st_uid || st.st_gid != fresh.st_gid || has_own_attributes(existing);
}

bool is_no_new_name(int err) { return err == EACCES || err == EPERM; }

std::string shown(const fs::path& path) { return app::utf8_lossy(path.native()); }

process::UniqueFd dup_fd(int fd) { return process::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The file at `path`, made by this save in a folder of its own or of the
// user's temporary files, held by its folder.
Result<HeldName> hold_made_file(const fs::path& path) {
  const fs::path folder = path.parent_path();
  process::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  return HeldName{std::move(fd), folder, path.filename().native()};
}

// The new content whole in the data folder's staging file of this save, else
// in the temporary folder: where a failure part-way points the user to.
Result<HeldName> stage_elsewhere(data::PendingSave& pending, std::string_view bytes) {
  if (auto staging = pending.staging_path()) {
    pending.will_make(*staging);
    if (auto written = files::write_atomic(*staging, bytes, 0600, &pending); written) return hold_made_file(*staging);
  }
  auto temp = files::write_private_temp("korv-save-", ".tmp", bytes);
  if (!temp) return fail(std::move(temp.error()));
  return hold_made_file(*temp);
}

// A file that does not exist yet: a new temporary renamed to its name.
Status save_new_file(data::PendingSave& pending, const HeldName& target, std::string_view bytes, mode_t mode) {
  const int folder = target.folder.get();
  auto temp = files::write_temp_at(folder, target.folder_path, target.name, bytes, mode, &pending);
  if (!temp) return fail("Cannot write file: {}", temp.error().message);
  if (::renameat(folder, temp->name.c_str(), folder, target.name.c_str()) != 0) {
    const int err = errno;
    temp->fd.reset();
    ::unlinkat(folder, temp->name.c_str(), 0);
    return fail("Cannot write file: {}", errno_text(err));
  }
  temp->fd.reset();
  files::flush_folder(folder);
  return {};
}

// Writes `bytes` to the file `path` names (a chain of links followed to its
// file; a new file gets `new_mode` less the umask), so that a failure or a
// kill leaves the old content or the new, as files::replace_file does.
// Where a new file in its place would not be the same file to its other
// users (it has other hard links, another owner or group than a new file
// there gets, extended attributes such as an ACL), or the folder takes no
// new name, the new content is written whole to a temporary first (beside
// the file, else in the data folder, else the temporary folder), then over
// the file itself. A failure that may have changed the file says so and
// names where the new content is kept. The save is recorded in the data
// folder until it ends (data/pending_saves.hpp), so the next start removes
// what a kill left and finishes a write in place that it cut short.
//
// The place is found once (files::find_place: another user's link on the
// way is refused) and the work goes through its folder's descriptor alone;
// the file written in place, or replaced, is the one opened and judged:
// another user's file in a shared folder is refused, and so is a file the
// user may not write ("Permission denied").
Status save_user_file(std::string_view path, std::string_view bytes, mode_t new_mode) {
  auto place = files::find_place(path, files::AtEnd::Follow);
  if (!place) return fail("Cannot write file: {}", place.error());
  const HeldName target{std::move(place->folder), std::move(place->folder_path), std::move(place->name)};
  const int folder = target.folder.get();
  data::PendingSave pending(target.path());
  struct stat holder {}, named {};
  if (::fstat(folder, &holder) != 0) return fail("Cannot write file: {}", errno_text(errno));
  if (::fstatat(folder, target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail("Cannot write file: {}", errno_text(errno));
    return save_new_file(pending, target, bytes, new_mode & ~files::process_umask());
  }
  if (S_ISDIR(named.st_mode)) return fail("Cannot write file: {}", errno_text(EISDIR));
  if (!S_ISREG(named.st_mode)) return fail("Cannot write file: Not a regular file");
  // Before the open, for this text rather than the kernel's own refusal
  // where the machine protects such files.
  if (auto ok = files::may_open_in_shared_folder(holder, named, shown(target.path())); !ok)
    return fail("Cannot write file: {}", ok.error());
  process::UniqueFd file(::openat(folder, target.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return fail("Cannot write file: {}", errno_text(errno));
  // Judged again on what was opened: the name may hold another file now.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail("Cannot write file: {}", errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Cannot write file: Not a regular file");
  if (auto ok = files::may_open_in_shared_folder(holder, st, shown(target.path())); !ok)
    return fail("Cannot write file: {}", ok.error());

  auto temp = files::write_temp_at(folder, target.folder_path, target.name, bytes, st.st_mode & 07777, &pending);
  if (!temp) {
    if (temp.error().step != files::AtomicWriteStep::Create || !is_no_new_name(temp.error().error))
      return fail("Cannot write file: {}", temp.error().message);
    // The folder takes no new name, but the file may still be writable.
    auto staged = stage_elsewhere(pending, bytes);
    if (!staged) return fail("Cannot write file: {}", staged.error());
    return write_over(pending, target, file.get(), bytes, *staged);
  }
  if (!replacing_changes_it(file.get(), st, temp->fd.get())) {
    if (::renameat(folder, temp->name.c_str(), folder, target.name.c_str()) == 0) {
      temp->fd.reset();
      files::flush_folder(folder);
      return {};
    }
    // A file that may not be replaced (its folder says so) may still be
    // writable.
    if (int err = errno; !is_no_new_name(err)) {
      temp->fd.reset();
      ::unlinkat(folder, temp->name.c_str(), 0);
      return fail("Cannot write file: {}", errno_text(err));
    }
  }
  return write_over(pending, target, file.get(), bytes, HeldName{dup_fd(folder), target.folder_path, temp->name});
}

// Refuses a write onto anything that exists and is not a regular file.
Status writable_path(const fs::path& path) {
  if (auto st = stat_follow(path); st && !S_ISREG(st->st_mode)) return fail("Path is not a file");
  return {};
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

// Whether `inner` is `outer` or lies below it, both resolved.
bool is_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  auto a = fs::canonical(inner, ec);
  if (ec) return false;
  auto b = fs::canonical(outer, ec);
  if (ec) return false;
  auto [end_b, end_a] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end_b == b.end();
}

// The items that moves of this program are working on, by file system and
// inode: a second move of one of them would copy beside the first and remove
// what the first is still copying. Held from before the first check to the
// end of the move.
class MoveClaim {
 public:
  static std::optional<MoveClaim> take(const struct stat& item) {
    Key key{item.st_dev, item.st_ino};
    std::lock_guard lock(mutex());
    if (!moving().insert(key).second) return std::nullopt;
    return MoveClaim(key);
  }
  MoveClaim(MoveClaim&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  MoveClaim& operator=(MoveClaim&&) = delete;
  ~MoveClaim() {
    if (!key_) return;
    std::lock_guard lock(mutex());
    moving().erase(*key_);
  }

 private:
  using Key = std::pair<dev_t, ino_t>;
  explicit MoveClaim(Key key) : key_(key) {}
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<Key>& moving() {
    static std::set<Key> items;
    return items;
  }
  std::optional<Key> key_;
};

bool same_item(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

NameParts split_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

Result<std::string> fs_read_image_data_url(const std::string& path) {
  if (!paths::usable(path)) return fail("Image file does not exist");
  auto st = stat_follow(path);
  if (!st || !S_ISREG(st->st_mode)) return fail("Image file does not exist");
  auto name = final_name(path);
  auto ext = name ? split_name(*name).extension : std::nullopt;
  if (!ext || !app::is_valid_utf8(*ext)) return fail("Unsupported image type");
  auto mime = image_mime(ascii_lower(*ext));
  if (!mime) return fail("Unsupported image type");
  auto bytes = files::read_regular_file(path, kMaxImageBytes);
  if (!bytes) {
    switch (bytes.error().fault) {
      case files::BoundedReadFault::TooLarge: return fail("Image is too large to preview (24 MB maximum)");
      case files::BoundedReadFault::NotRegular: return fail("Image file does not exist");
      default: return fail("Failed to read image: {}", bytes.error().message);
    }
  }
  return fmt::format("data:{};base64,{}", *mime, crypto::base64_encode(*bytes));
}

Result<std::string> fs_read_text_file(const std::string& path) {
  if (!paths::usable(path)) return fail("File does not exist");
  auto st = stat_follow(path);
  if (!st) return fail("File does not exist");
  if (!S_ISREG(st->st_mode)) return fail("Path is not a file");
  if (static_cast<std::uint64_t>(st->st_size) > kMaxTextBytes) return fail("File is too large (max 2MB)");
  // The stated size may be 0 (a /proc file) or stale: the read has its own bound.
  auto text = files::read_regular_file(path, kMaxTextBytes);
  if (!text) {
    switch (text.error().fault) {
      case files::BoundedReadFault::TooLarge: return fail("File is too large (max 2MB)");
      case files::BoundedReadFault::NotRegular: return fail("Path is not a file");
      default: return fail("Cannot read file: {}", text.error().message);
    }
  }
  if (!app::is_valid_utf8(*text)) return fail("Cannot read file: stream did not contain valid UTF-8");
  return std::move(*text);
}

Status fs_write_text_file(const std::string& path, const std::string& content) {
  // A path that names nothing checks as missing, and its write fails.
  const bool usable = paths::usable(path);
  if (auto ok = usable ? writable_path(path) : Status(); !ok) return ok;
  if (content.size() > kMaxTextBytes) return fail("File is too large to save (max 2MB)");
  if (!usable) return fail("Cannot write file: {}", paths::kHoldsNul);
  return save_user_file(path, content, 0666);
}

Status fs_write_binary_file(const std::string& path, const Bytes& bytes) {
  const bool usable = paths::usable(path);
  if (auto ok = usable ? writable_path(path) : Status(); !ok) return ok;
  if (bytes.data.size() > kMaxBinaryBytes) return fail("File is too large to save (max 8MB)");
  // Before any folder is made.
  if (!usable) return fail("Cannot write file: {}", paths::kHoldsNul);
  if (auto parent = parent_of(path); parent && !parent->empty())
    if (auto made = files::open_folder(parent->native(), files::OnTheWay::Make); !made)
      return fail("Cannot create folder: {}", made.error());
  return save_user_file(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data.data()), bytes.data.size()), 0666);
}

Status fs_create_folder(const std::string& parent_path, const std::string& name) {
  auto trimmed = unicode::trim_unicode_space(name);
  if (trimmed.empty()) return fail("Folder name is required");
  if (!paths::usable(parent_path) || !paths::usable(trimmed))
    return fail("Failed to create folder: {}", paths::kHoldsNul);
  std::error_code ec;
  fs::create_directories(fs::path(parent_path) / std::string(trimmed), ec);
  if (ec) return fail("Failed to create folder: {}", ec.message());
  return {};
}

Status fs_delete_item(const std::string& path) {
  // A text that names nothing is missing too: nothing to delete.
  if (!paths::usable(path)) return {};
  auto st = stat_follow(path);
  if (!st) {
    // A dangling link counts as missing, and stays.
    return {};
  }
  if (S_ISDIR(st->st_mode)) {
    // By descriptors, so a tree of any depth goes; a link named by the path
    // goes itself.
    if (auto r = files::remove_tree(path); !r) return fail("Failed to delete folder: {}", r.error());
    return {};
  }
  if (auto r = remove_file(path); !r) return fail("Failed to delete file: {}", r.error());
  return {};
}

Result<std::string> fs_rename_item(const std::string& path, const std::string& new_name) {
  std::string name(unicode::trim_unicode_space(new_name));
  if (name.empty()) return fail("Name cannot be empty");
  if (name.find_first_of("/\\") != std::string::npos) return fail("Name cannot contain path separators");
  if (!paths::usable(path) || !stat_follow(path)) return fail("Item does not exist");
  if (!paths::usable(name)) return fail("Rename failed: {}", paths::kHoldsNul);
  auto parent = parent_of(path);
  if (!parent) return fail("Cannot determine parent directory");
  const fs::path target = *parent / name;
  if (stat_self(target)) return fail("\"{}\" already exists", name);
  if (int err = files::rename_no_replace(fs::path(std::string(trim_trailing(path))), target); err != 0) {
    if (err == EEXIST) return fail("\"{}\" already exists", name);
    return fail("Rename failed: {}", errno_text(err));
  }
  return path_text(target);
}

Result<std::string> fs_move_item(const std::string& src_path, const std::string& dest_dir) {
  auto src_stat = paths::usable(src_path) ? stat_follow(src_path) : std::nullopt;
  if (!src_stat) return fail("Source does not exist");
  if (!paths::usable(dest_dir) || !is_dir_follow(dest_dir)) return fail("Destination is not a directory");
  auto name = final_name(src_path);
  if (!name) return fail("Cannot determine file name");
  const fs::path src(std::string(trim_trailing(src_path)));
  const fs::path target = fs::path(dest_dir) / *name;
  const auto item = stat_self(src);
  if (!item) return fail("Source does not exist");
  auto claim = MoveClaim::take(*item);
  if (!claim) return fail("\"{}\" is already being moved", *name);
  // A move that ended before the claim took the item away, or another item
  // took its name.
  if (auto now = stat_self(src); !now || !same_item(*now, *item)) return fail("Source does not exist");
  const bool src_is_link = S_ISLNK(item->st_mode);
  if (stat_self(target)) return fail("\"{}\" already exists in destination", *name);
  // A link is moved as itself, so only a real folder can land inside itself.
  if (S_ISDIR(src_stat->st_mode) && !src_is_link && is_within(dest_dir, src))
    return fail("Cannot move a folder into itself");
  const int err = files::rename_no_replace(src, target);
  if (err == 0) return path_text(target);
  if (err == EEXIST) return fail("\"{}\" already exists in destination", *name);
  if (err != EXDEV) return fail("Move failed: {}", errno_text(err));

  // Another file system: copy, then remove the source.
  auto from = files::find_place(src.native(), files::AtEnd::Keep);
  if (!from) return fail("Move failed: {}", from.error());
  auto to = files::find_place(target.native(), files::AtEnd::Keep);
  if (!to) return fail("Move failed: {}", to.error());
  if (auto moved = move_by_copy(*from, *to, S_ISDIR(src_stat->st_mode)); !moved) return fail(std::move(moved.error()));
  return path_text(target);
}

Result<std::string> fs_copy_file(const std::string& src_path, const std::string& dest_dir) {
  auto st = paths::usable(src_path) ? stat_follow(src_path) : std::nullopt;
  if (!st || !S_ISREG(st->st_mode)) return fail("Source file does not exist");
  if (!paths::usable(dest_dir) || !is_dir_follow(dest_dir)) return fail("Destination is not a directory");
  auto name = final_name(src_path);
  if (!name) return fail("Cannot determine file name");
  const fs::path dir(dest_dir);
  fs::path target = dir / *name;
  // The name, else the first free "stem (n).ext": a name taken meanwhile
  // (another copy running beside this one) moves on to the next.
  auto parts = split_name(*name);
  std::string stem = app::is_valid_utf8(parts.stem) ? parts.stem : "asset";
  std::string ext = parts.extension && app::is_valid_utf8(*parts.extension) ? *parts.extension : "";
  for (int n = 0;; ++n) {
    if (n > 999) return fail("Could not create a unique destination file name");
    if (n > 0) target = dir / (ext.empty() ? fmt::format("{} ({})", stem, n) : fmt::format("{} ({}).{}", stem, n, ext));
    if (stat_self(target)) continue;
    // Created exclusively, so nothing that appeared meanwhile is replaced;
    // holes are copied as holes.
    auto copied = files::copy_to_new_file(fs::path(src_path), target);
    if (copied) break;
    if (copied.error() != EEXIST) return fail("Copy failed: {}", errno_text(copied.error()));
  }
  return path_text(target);
}

}  // namespace korv::file_browser
