#include "files/move_by_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/dir_cursor.hpp"
#include "core/file_copy.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/rename_at.hpp"
#include "core/sys_error.hpp"
#include "data/folder_copy.hpp"
#include "data/made_items.hpp"
#include "data/record_folders.hpp"
#include "data/pending_saves.hpp"

namespace korv::file_browser {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

// A copy given up that another user moved away: emptied, but not removed
// at a name that user chose.
constexpr const char* kCopyLeftEmptied = "the copy, emptied, is left at {}, where another user moved it";

bool same_moved_item(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the entry `name` of `dir` is the item `held` (never a link to it).
bool names_held(int dir, const std::string& name, const struct stat& held) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_moved_item(st, held);
}

// The copy under its own name in the target's folder, held open.
struct Copy {
  int dir;           // the target's folder
  std::string name;  // ".korv-move-…", short whatever the item's name is
  fs::path shown;    // for texts
  UniqueFd fd;
  struct stat st {};
  bool folder;
  std::set<std::string> made;  // what the copy made inside a folder, by identity

  // Empties what was made through the descriptor (a file truncated, a
  // folder emptied of what the copy made), then removes the name only while
  // it is still the copy's; nothing else there is touched. Where another
  // user moved the copy away, what stays is told in `left`.
  Status remove(std::string& left) {
    if (!fd) return {};
    if (folder) {
      std::vector<fs::path> kept;
      data::empty_made_folder(fd.get(), shown, made, [&](const fs::path& p) { kept.push_back(p); });
      if (!kept.empty()) return fail("{} holds items the move did not make", shown.string());
    } else if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
      return fail(errno_text(errno));
    }
    if (names_held(dir, name, st)) {
      if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return fail(errno_text(errno));
      return {};
    }
    left = files::where_now(fd.get()).value_or(shown.string());
    return {};
  }
};

// Kinds of item a move copies: a folder, a regular file, or a link (as itself).
enum class Kind { Folder, File, Link };

// Opens what was just made at the copy's name and checks that it is: of the
// kind made, this user's (no one else can make an item of ours), and for a
// folder empty. A folder's link count and bits prove nothing (btrfs counts
// 1; a USB stick gives every folder its mount's bits), so its bits are set
// here where the file system keeps them.
Status hold(Copy& copy, Kind kind) {
  const int how = kind == Kind::Link ? O_PATH : O_RDONLY | O_NONBLOCK | (kind == Kind::Folder ? O_DIRECTORY : 0);
  if (!copy.fd) copy.fd.reset(::openat(copy.dir, copy.name.c_str(), how | O_NOFOLLOW | O_CLOEXEC));
  const bool opened = copy.fd && ::fstat(copy.fd.get(), &copy.st) == 0;
  const bool ours = opened && copy.st.st_uid == ::geteuid() &&
                    (kind == Kind::Folder ? S_ISDIR(copy.st.st_mode)
                     : kind == Kind::Link ? S_ISLNK(copy.st.st_mode)
                                          : S_ISREG(copy.st.st_mode)) &&
                    names_held(copy.dir, copy.name, copy.st);
  if (ours && kind == Kind::Folder) (void)::fchmod(copy.fd.get(), 0700);
  auto names = ours && kind == Kind::Folder ? files::list_folder(copy.fd.get())
                                            : std::expected<std::vector<std::string>, int>{};
  if (ours && names && names->empty()) return {};
  // A file's descriptor is the copy made, whatever its name holds now: kept,
  // so that the copy given up is emptied through it. A folder's was opened
  // by name: kept only where it is one of ours, still empty.
  const bool made_here = opened && copy.st.st_uid == ::geteuid() &&
                         (kind == Kind::File ? S_ISREG(copy.st.st_mode)
                          : kind == Kind::Folder ? S_ISDIR(copy.st.st_mode) && names && names->empty()
                                                 : false);
  if (!made_here) copy.fd.reset();
  return fail("{} was replaced by another user's item", copy.shown.string());
}

// The whole copy of the source, held open as `from` (O_PATH for a link, at
// `name` in `folder`), on disk, its name recorded before it is made.
// `from_path` reaches the held item itself (the descriptor's magic link).
Status make_copy(int folder, const std::string& name, int from, const fs::path& from_path, Kind kind, Copy& copy,
                 data::PendingSave& pending) {
  if (kind == Kind::Folder) {
    pending.will_make_folder_at(copy.dir, copy.shown.parent_path(), copy.name);
    if (::mkdirat(copy.dir, copy.name.c_str(), 0700) != 0) return fail("mkdir {}: {}", copy.shown.string(), errno_text(errno));
    if (auto held = hold(copy, kind); !held) return held;
    pending.made_at(copy.dir, copy.shown.parent_path(), copy.name, copy.st);
    auto made_inside = [&](int fd, const struct stat& st) {
      pending.made_inside(fd, st);
      copy.made.insert(data::identity_text(st.st_dev, st.st_ino));
    };
    if (auto copied = data::copy_dir_into_new_folder(from_path, copy.fd.get(), copy.shown, made_inside); !copied)
      return copied;
  } else if (kind == Kind::Link) {
    std::string to(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(folder, name.c_str(), to.data(), to.size());
    if (n < 0) return fail(errno_text(errno));
    to.resize(static_cast<std::size_t>(n));
    pending.will_make_at(copy.dir, copy.shown.parent_path(), copy.name);
    if (::symlinkat(to.c_str(), copy.dir, copy.name.c_str()) != 0) return fail(errno_text(errno));
    if (auto held = hold(copy, kind); !held) return held;
    pending.made_at(copy.dir, copy.shown.parent_path(), copy.name, copy.st);
  } else {
    pending.will_make_at(copy.dir, copy.shown.parent_path(), copy.name);
    // The copier removes what it made when it fails; the copy is 0600 until
    // its data is in, and held from the moment it is made.
    auto copied = files::copy_open_file_to_new(from, copy.dir, copy.name, [&](int, const struct stat& st) {
      pending.made_at(copy.dir, copy.shown.parent_path(), copy.name, st);
    });
    if (!copied) return fail(errno_text(copied.error()));
    copy.fd = std::move(*copied);
    if (auto held = hold(copy, kind); !held) return held;
  }
  // Every byte and folder entry of the copy on disk before it takes the
  // item's name and the source goes: one flush of its file system, rather
  // than one per file of a large tree. A link's descriptor (O_PATH) flushes
  // nothing: its folder's readable one does.
  auto readable = kind == Kind::Link ? files::reopen_folder(copy.dir) : Result<UniqueFd>{UniqueFd{}};
  if (!readable) return fail(readable.error());
  if (::syncfs(kind == Kind::Link ? readable->get() : copy.fd.get()) != 0) return fail(errno_text(errno));
  return {};
}

// The source emptied through its descriptor `held` and its name removed,
// only while the name is still the item moved.
Status remove_source(int folder, const std::string& name, int held, const struct stat& item) {
  if (S_ISDIR(item.st_mode)) {
    auto names = files::list_folder(held);
    if (!names) return fail(errno_text(names.error()));
    for (const auto& n : *names)
      if (auto removed = files::remove_tree_at(held, n); !removed) return removed;
  }
  if (!names_held(folder, name, item)) return fail("{} was replaced by another user's item", name);
  if (::unlinkat(folder, name.c_str(), S_ISDIR(item.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return fail(errno_text(errno));
  return {};
}

// The copy takes the item's name: 0 or the errno. Only the copy made goes:
// an item that another user put at the copy's name just before is put back.
int give_name(Copy& copy, const files::Place& target) {
  if (!names_held(copy.dir, copy.name, copy.st)) return ESTALE;
  if (int e = files::rename_no_replace_at(copy.dir, copy.name, target.folder.get(), target.name)) return e;
  if (names_held(target.folder.get(), target.name, copy.st)) return 0;
  (void)files::rename_no_replace_at(target.folder.get(), target.name, copy.dir, copy.name);
  return ESTALE;
}

// The copier's texts name the item's place rather than the copy's name.
std::string naming_the_target(std::string text, const fs::path& copy, const fs::path& target) {
  const std::string& from = copy.native();
  const std::string& to = target.native();
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

Status move_by_copy(const files::Place& source, const files::Place& target, const struct stat& item) {
  const int from = source.folder.get();
  const Kind kind = S_ISDIR(item.st_mode) ? Kind::Folder : S_ISLNK(item.st_mode) ? Kind::Link : Kind::File;
  if (kind == Kind::File && !S_ISREG(item.st_mode)) {
    const auto what = files::uncopyable_kind(item.st_mode);
    return fail("Move failed: {} is {}, which cannot be copied", source.path().string(),
                what.value_or("not a regular file"));
  }
  // The source itself, held from here on: the copy reads what the name led
  // to when the move began, and no link on its way is looked up again.
  const int how = kind == Kind::Link ? O_PATH : O_RDONLY | O_NONBLOCK | (kind == Kind::Folder ? O_DIRECTORY : 0);
  UniqueFd held(::openat(from, source.name.c_str(), how | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat now {};
  if (!held) return fail("Move failed: {}", errno_text(errno));
  if (::fstat(held.get(), &now) != 0 || !same_moved_item(now, item)) return fail("Source does not exist");
  const fs::path held_path = fmt::format("/proc/self/fd/{}", held.get());

  const std::string name = std::string(files::kMoveCopyPrefix) + files::random_name_part(files::kMoveCopyUniqueLength);
  Copy copy{.dir = target.folder.get(), .name = name, .shown = target.folder_path / name, .folder = kind == Kind::Folder};
  data::PendingSave pending(target.path());
  auto copied = make_copy(from, source.name, held.get(), held_path, kind, copy, pending);
  const int named = copied ? give_name(copy, target) : 0;
  if (!copied || named != 0) {
    std::string left;
    auto removed = copy.remove(left);
    if (named == EEXIST && removed && left.empty()) return fail("\"{}\" already exists in destination", target.name);
    const std::string why =
        !copied          ? naming_the_target(naming_the_target(copied.error(), copy.shown, target.path()), held_path,
                                             source.path())
        : named == ESTALE ? fmt::format("{} was replaced by another user's item", copy.shown.string())
                          : errno_text(named);
    if (!removed)
      return fail("Move failed: {}; the partial copy at {} could not be removed: {}", why, copy.shown.string(),
                  removed.error());
    if (!left.empty()) return fail("Move failed: {}; {}", why, fmt::format(kCopyLeftEmptied, left));
    return fail("Move failed: {}", why);
  }
  files::flush_folder(target.folder.get());
  if (auto removed = remove_source(from, source.name, held.get(), item); !removed)
    return fail("Move succeeded but cleanup failed: {}", removed.error());
  return {};
}

}  // namespace korv::file_browser
