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

#include "core/utf8_text.hpp"
#include "core/bounded_read.hpp"
#include "core/caller_place.hpp"
#include "core/caller_path.hpp"
#include "core/dir_cursor.hpp"
#include "core/file_copy.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/sys_error.hpp"
#include "core/unicode_space.hpp"
#include "data/folder_copy.hpp"
#include "data/pending_saves.hpp"
#include "files/caller_item.hpp"
#include "files/fs_entry.hpp"
#include "files/folders_for_file.hpp"
#include "files/in_place_save.hpp"
#include "files/move_by_copy.hpp"
#include "files/user_file_save.hpp"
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

// Refuses a write onto anything that exists and is not a regular file (the
// path found on the resolver's walk, so a path of any length is judged).
Status writable_path(const std::string& path) {
  auto item = find_item(path, files::AtEnd::Follow);
  if (item && item->followed && !S_ISREG(item->followed->st_mode)) return fail("Path is not a file");
  return {};
}

// A save at `path`. A path ending in "/" (or "/.") names a folder, so such a
// save makes nothing, wherever the path leads: a file standing there answers
// "Not a directory", anything else (a folder, nothing, a missing folder on
// the way) "Is a directory".
Status save_at_path(const std::string& path, std::string_view bytes) {
  auto saved = save_user_file(path, bytes, 0666);
  if (!saved && trim_trailing(path).size() != path.size() && saved.error() == errno_text(ENOENT))
    return fail("Cannot write file: {}", errno_text(EISDIR));
  if (!saved) return fail("Cannot write file: {}", saved.error());
  return {};
}

// The state of the entry `name` of the open folder `folder`, a link itself.
std::optional<struct stat> stat_at(int folder, const std::string& name) { return stat_entry(folder, name, false); }

// Whether the folder held at `folder` is the folder `outer` or lies below
// it: its parents are climbed by descriptor ("..") to the root, so neither
// the paths' length nor a link on the way matters.
bool is_within(int folder, const struct stat& outer) {
  process::UniqueFd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  struct stat st {};
  if (!at || ::fstat(at.get(), &st) != 0) return false;
  for (;;) {
    if (st.st_dev == outer.st_dev && st.st_ino == outer.st_ino) return true;
    process::UniqueFd parent(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up {};
    if (!parent || ::fstat(parent.get(), &up) != 0) return false;
    if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return false;  // the root
    at = std::move(parent);
    st = up;
  }
}

// The folder a move or copy lands in, held; `failed` words a refusal other
// than that nothing is there.
Result<files::HeldFolder> open_destination(const std::string& dest_dir, std::string_view failed) {
  store_door::change(Store::UserFiles);
  if (!paths::usable(dest_dir)) return fail("Destination is not a directory");
  auto dest = files::open_folder(dest_dir);
  if (!dest && names_nothing(dest.error())) return fail("Destination is not a directory");
  if (!dest) return fail(fmt::runtime(failed), dest.error());
  return dest;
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
  auto item = find_item(path, files::AtEnd::Follow);
  if (!item && !names_nothing(item.error())) return fail("Failed to read image: {}", item.error());
  if (!item || !item->followed || !S_ISREG(item->followed->st_mode)) return fail("Image file does not exist");
  auto name = final_name(path);
  auto ext = name ? split_name(*name).extension : std::nullopt;
  if (!ext || !utf8::is_valid_utf8(*ext)) return fail("Unsupported image type");
  auto mime = image_mime(ascii_lower(*ext));
  if (!mime) return fail("Unsupported image type");
  // From the folder found, never by the path again.
  auto bytes = files::read_regular_file_at(item->place.folder.get(), item->place.name, kMaxImageBytes,
                                           files::LastLink::Refuse);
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
  auto item = find_item(path, files::AtEnd::Follow);
  if (!item) {
    if (names_nothing(item.error())) return fail("File does not exist");
    // "/" and "." name folders.
    if (item.error() == errno_text(EISDIR)) return fail("Path is not a file");
    return fail("Cannot read file: {}", item.error());
  }
  const auto& st = item->followed;
  if (!st) return fail("File does not exist");
  if (!S_ISREG(st->st_mode)) return fail("Path is not a file");
  if (static_cast<std::uint64_t>(st->st_size) > kMaxTextBytes) return fail("File is too large (max 2MB)");
  // The stated size may be 0 (a /proc file) or stale: the read has its own
  // bound. From the folder found, never by the path again.
  auto text = files::read_regular_file_at(item->place.folder.get(), item->place.name, kMaxTextBytes,
                                          files::LastLink::Refuse);
  if (!text) {
    switch (text.error().fault) {
      case files::BoundedReadFault::TooLarge: return fail("File is too large (max 2MB)");
      case files::BoundedReadFault::NotRegular: return fail("Path is not a file");
      default: return fail("Cannot read file: {}", text.error().message);
    }
  }
  if (!utf8::is_valid_utf8(*text)) return fail("Cannot read file: stream did not contain valid UTF-8");
  return std::move(*text);
}

Status fs_write_text_file(const std::string& path, const std::string& content) {
  // A path that names nothing checks as missing, and its write fails.
  const bool usable = paths::usable(path);
  if (auto ok = usable ? writable_path(path) : Status(); !ok) return ok;
  if (content.size() > kMaxTextBytes) return fail("File is too large to save (max 2MB)");
  if (!usable) return fail("Cannot write file: {}", paths::kHoldsNul);
  return save_at_path(path, content);
}

Status fs_write_binary_file(const std::string& path, const Bytes& bytes) {
  const bool usable = paths::usable(path);
  if (auto ok = usable ? writable_path(path) : Status(); !ok) return ok;
  if (bytes.data.size() > kMaxBinaryBytes) return fail("File is too large to save (max 8MB)");
  // Before any folder is made.
  if (!usable) return fail("Cannot write file: {}", paths::kHoldsNul);
  const std::string_view data(reinterpret_cast<const char*>(bytes.data.data()), bytes.data.size());
  auto parent = parent_of(path);
  auto name = final_name(path);
  // A path that names a folder ("x.bin/") gets the kernel's refusal, before
  // any folder is made.
  if (!parent || parent->empty() || !name || trim_trailing(path).size() != path.size()) return save_at_path(path, data);
  // The folders made on the way are held, and the file is found from the
  // last of them, never by its path again.
  FoldersForFile folders(*parent, path);
  auto made = files::open_folder(parent->native(), files::OnTheWay::Make);
  folders.made();
  if (!made) {
    folders.save_failed();
    return fail("Cannot create folder: {}", made.error());
  }
  if (auto saved = save_user_file_in(*made, *name, data, 0666); !saved) {
    folders.save_failed();
    return fail("Cannot write file: {}", saved.error());
  }
  return {};
}

Status fs_create_folder(const std::string& parent_path, const std::string& name) {
  auto trimmed = unicode::trim_unicode_space(name);
  if (trimmed.empty()) return fail("Folder name is required");
  if (!paths::usable(parent_path) || !paths::usable(trimmed))
    return fail("Failed to create folder: {}", paths::kHoldsNul);
  // Every folder on the way entered by descriptor, each made when missing.
  const fs::path folder = fs::path(parent_path) / std::string(trimmed);
  if (auto made = files::open_folder(folder.native(), files::OnTheWay::Make); !made)
    return fail("Failed to create folder: {}", made.error());
  return {};
}

Status fs_delete_item(const std::string& path) {
  // A text that names nothing is missing too: nothing to delete.
  if (!paths::usable(path)) return {};
  // A path ending in "/" names a folder, so its failures are a folder's.
  const bool names_folder = trim_trailing(path).size() != path.size();
  // The item itself (a link named by the path goes, never its target, and
  // whether it leads anywhere or not), in the folder the path leads to; that
  // folder is held from here on. Success only where nothing is there, or it
  // went: a place that could not be judged answers why.
  auto found = find_item(path, files::AtEnd::Keep);
  if (!found) {
    // "a.txt/" with a.txt a file: the item is there, and is no folder.
    if (names_folder && found.error() == errno_text(ENOTDIR))
      if (auto item = find_item(std::string(trim_trailing(path)), files::AtEnd::Keep); item && item->self)
        return fail("Failed to delete folder: {}", errno_text(ENOTDIR));
    if (names_nothing(found.error())) return {};
    return fail(fmt::runtime(names_folder ? "Failed to delete folder: {}" : "Failed to delete file: {}"), found.error());
  }
  auto& place = found->place;
  if (!found->self) return {};
  const auto item = found->self;
  const bool folder_named =
      names_folder || S_ISDIR(item->st_mode) || (found->followed && S_ISDIR(found->followed->st_mode));
  const std::string_view failed = folder_named ? "Failed to delete folder: {}" : "Failed to delete file: {}";
  const int folder = place.folder.get();
  if (S_ISDIR(item->st_mode)) {
    // By descriptors, so a tree of any depth goes.
    if (auto r = files::remove_tree_at(folder, place.name); !r) return fail(fmt::runtime(failed), r.error());
    return {};
  }
  if (::unlinkat(folder, place.name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(fmt::runtime(failed), errno_text(errno));
  return {};
}

Result<std::string> fs_rename_item(const std::string& path, const std::string& new_name) {
  std::string name(unicode::trim_unicode_space(new_name));
  if (name.empty()) return fail("Name cannot be empty");
  if (name.find_first_of("/\\") != std::string::npos) return fail("Name cannot contain path separators");
  // Names every folder has: the item can never take them.
  if (name == "." || name == "..") return fail("\"{}\" cannot be used as a name", name);
  if (!paths::usable(path)) return fail("Item does not exist");
  auto parent = parent_of(path);
  if (!parent) return fail(trim_trailing(path).empty() && !path.empty() ? "Cannot determine parent directory"
                                                                         : "Item does not exist");
  // The item itself in the folder the path leads to, renamed there.
  auto found = find_item(path, files::AtEnd::Keep);
  if (!found && !names_nothing(found.error())) return fail("Rename failed: {}", found.error());
  // The item itself: a link is renamed whether it leads anywhere or not.
  if (!found || !found->self) return fail("Item does not exist");
  if (!paths::usable(name)) return fail("Rename failed: {}", paths::kHoldsNul);
  const fs::path target = *parent / name;
  const auto& place = found->place;
  const int folder = place.folder.get();
  if (stat_at(folder, name)) return fail("\"{}\" already exists", name);
  if (int err = files::rename_no_replace_at(folder, place.name, folder, name); err != 0) {
    if (err == EEXIST) return fail("\"{}\" already exists", name);
    return fail("Rename failed: {}", errno_text(err));
  }
  return path_text(target);
}

Result<std::string> fs_move_item(const std::string& src_path, const std::string& dest_dir) {
  if (!paths::usable(src_path)) return fail("Source does not exist");
  // Both places found once and held: the item itself (a link moves as a
  // link) in its folder, and the destination folder.
  auto found = find_item(src_path, files::AtEnd::Keep);
  if (!found && !names_nothing(found.error()) && found.error() != errno_text(EISDIR))
    return fail("Move failed: {}", found.error());
  // The item itself: a link moves whether it leads anywhere or not.
  if (found ? !found->self : names_nothing(found.error())) return fail("Source does not exist");
  auto dest = open_destination(dest_dir, "Move failed: {}");
  if (!dest) return fail(std::move(dest.error()));
  auto name = final_name(src_path);
  if (!name || !found) return fail("Cannot determine file name");
  const fs::path target = fs::path(dest_dir) / *name;
  files::Place* source = &found->place;
  const int from = source->folder.get(), to = dest->fd.get();
  const auto item = stat_at(from, source->name);
  if (!item) return fail("Source does not exist");
  auto claim = MoveClaim::take(*item);
  if (!claim) return fail("\"{}\" is already being moved", *name);
  // A move that ended before the claim took the item away, or another item
  // took its name.
  if (auto now = stat_at(from, source->name); !now || !same_item(*now, *item)) return fail("Source does not exist");
  const bool src_is_link = S_ISLNK(item->st_mode);
  const auto followed = src_is_link ? stat_entry(from, source->name, true) : item;
  const bool folder = followed && S_ISDIR(followed->st_mode);
  if (stat_at(to, *name)) return fail("\"{}\" already exists in destination", *name);
  // A link is moved as itself, so only a real folder can land inside itself.
  if (folder && !src_is_link && is_within(to, *item))
    return fail("Cannot move a folder into itself");
  const int err = files::rename_no_replace_at(from, source->name, to, *name);
  if (err == 0) return path_text(target);
  if (err == EEXIST) return fail("\"{}\" already exists in destination", *name);
  if (err != EXDEV) return fail("Move failed: {}", errno_text(err));

  // Another file system: copy, then remove the source.
  const files::Place into{dup_fd(to), *name, dest->path};
  if (auto moved = move_by_copy(*source, into, *item); !moved) return fail(std::move(moved.error()));
  return path_text(target);
}

Result<std::string> fs_copy_file(const std::string& src_path, const std::string& dest_dir) {
  if (!paths::usable(src_path)) return fail("Source file does not exist");
  // The file read and the folder copied into, each found once and held.
  auto found = find_item(src_path, files::AtEnd::Follow);
  if (!found && !names_nothing(found.error()) && found.error() != errno_text(EISDIR))
    return fail("Copy failed: {}", found.error());
  if (!found || !found->followed || !S_ISREG(found->followed->st_mode)) return fail("Source file does not exist");
  auto dest = open_destination(dest_dir, "Copy failed: {}");
  if (!dest) return fail(std::move(dest.error()));
  auto name = final_name(src_path);
  if (!name) return fail("Cannot determine file name");
  const files::Place* source = &found->place;
  const int to = dest->fd.get();
  const fs::path dir(dest_dir);
  std::string chosen = *name;
  // The name, else the first free "stem (n).ext": a name taken meanwhile
  // (another copy running beside this one) moves on to the next.
  auto parts = split_name(*name);
  std::string stem = utf8::is_valid_utf8(parts.stem) ? parts.stem : "asset";
  std::string ext = parts.extension && utf8::is_valid_utf8(*parts.extension) ? *parts.extension : "";
  for (int n = 0;; ++n) {
    if (n > 999) return fail("Could not create a unique destination file name");
    if (n > 0) chosen = ext.empty() ? fmt::format("{} ({})", stem, n) : fmt::format("{} ({}).{}", stem, n, ext);
    if (stat_at(to, chosen)) continue;
    // Created exclusively, so nothing that appeared meanwhile is replaced;
    // holes are copied as holes.
    auto copied = files::copy_to_new_file_at(source->folder.get(), source->name, to, chosen);
    if (copied) break;
    if (copied.error() != EEXIST) return fail("Copy failed: {}", errno_text(copied.error()));
  }
  return path_text(dir / chosen);
}

}  // namespace korv::file_browser
