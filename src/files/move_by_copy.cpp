#include "files/move_by_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/dir_cursor.hpp"
#include "core/file_copy.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/rename_at.hpp"
#include "core/sys_error.hpp"
#include "data/folder_copy.hpp"
#include "data/pending_saves.hpp"

namespace korv::file_browser {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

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

  // Empties what was made through the descriptor, then removes the name
  // only while it is still the copy's; nothing else there is touched.
  Status remove() {
    if (!fd) return {};
    if (folder) {
      auto names = files::list_folder(fd.get());
      if (!names) return fail(errno_text(names.error()));
      for (const auto& n : *names)
        if (auto removed = files::remove_tree_at(fd.get(), n); !removed) return removed;
    }
    if (names_held(dir, name, st) && ::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      return fail(errno_text(errno));
    return {};
  }
};

// Opens what was just made at the copy's name and checks that it is: this
// user's, of the kind made; a folder with nothing in it yet and no one
// else's bits.
Status hold(Copy& copy) {
  copy.fd.reset(::openat(copy.dir, copy.name.c_str(),
                         O_RDONLY | (copy.folder ? O_DIRECTORY : 0) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const bool opened = copy.fd && ::fstat(copy.fd.get(), &copy.st) == 0;
  const bool ours = opened && copy.st.st_uid == ::geteuid() &&
                    (copy.folder ? S_ISDIR(copy.st.st_mode) && (copy.st.st_mode & 077) == 0 && copy.st.st_nlink == 2
                                 : S_ISREG(copy.st.st_mode));
  auto names = ours && copy.folder ? files::list_folder(copy.fd.get()) : std::expected<std::vector<std::string>, int>{};
  if (ours && names && names->empty()) return {};
  copy.fd.reset();
  return fail("{} was replaced by another user's item", copy.shown.string());
}

// The whole copy of `source`, on disk, its name recorded before it is made.
Status make_copy(const fs::path& source, Copy& copy, data::PendingSave& pending) {
  if (copy.folder) {
    pending.will_make_folder_at(copy.dir, copy.shown.parent_path(), copy.name);
    if (::mkdirat(copy.dir, copy.name.c_str(), 0700) != 0) return fail("mkdir {}: {}", copy.shown.string(), errno_text(errno));
    if (auto held = hold(copy); !held) return held;
    if (auto copied = data::copy_dir_into_new_folder(source, copy.fd.get(), copy.shown); !copied) return copied;
  } else {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0)
      if (auto kind = files::uncopyable_kind(st.st_mode)) return fail("{} is {}, which cannot be copied", source.string(), *kind);
    pending.will_make_at(copy.dir, copy.shown.parent_path(), copy.name);
    // The copier removes what it made when it fails; the copy is 0600 until
    // its data is in.
    if (auto copied = files::copy_to_new_file_at(source, copy.dir, copy.name); !copied)
      return fail(errno_text(copied.error()));
    if (auto held = hold(copy); !held) return held;
  }
  // Every byte and folder entry of the copy on disk before it takes the
  // item's name and the source goes: one flush of its file system, rather
  // than one per file of a large tree.
  if (::syncfs(copy.fd.get()) != 0) return fail(errno_text(errno));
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

Status move_by_copy(const files::Place& source, const files::Place& target, bool folder) {
  const std::string name = ".korv-move-" + files::random_name_part(12);
  Copy copy{.dir = target.folder.get(), .name = name, .shown = target.folder_path / name, .folder = folder};
  data::PendingSave pending(target.path());
  auto copied = make_copy(source.path(), copy, pending);
  const int named = copied ? give_name(copy, target) : 0;
  if (!copied || named != 0) {
    auto removed = copy.remove();
    if (named == EEXIST && removed) return fail("\"{}\" already exists in destination", target.name);
    const std::string why = !copied  ? naming_the_target(copied.error(), copy.shown, target.path())
                            : named == ESTALE ? fmt::format("{} was replaced by another user's item", copy.shown.string())
                                              : errno_text(named);
    if (!removed)
      return fail("Move failed: {}; the partial copy at {} could not be removed: {}", why, copy.shown.string(),
                  removed.error());
    return fail("Move failed: {}", why);
  }
  files::flush_folder(target.folder.get());
  const int from = source.folder.get();
  if (folder) {
    if (auto removed = files::remove_tree_at(from, source.name); !removed)
      return fail("Move succeeded but cleanup failed: {}", removed.error());
  } else if (::unlinkat(from, source.name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail("Move succeeded but cleanup failed: {}", errno_text(errno));
  }
  return {};
}

}  // namespace korv::file_browser
