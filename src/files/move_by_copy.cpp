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
#include "core/sys_error.hpp"
#include "data/folder_copy.hpp"
#include "data/pending_saves.hpp"

namespace korv::file_browser {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

// A name of our own beside the item's, short enough whatever the item's
// name is.
fs::path copy_name_beside(const fs::path& target) {
  return target.parent_path() / (".korv-move-" + files::random_name_part(12));
}

Status remove_item(const fs::path& path, bool folder) {
  if (folder) return files::remove_tree(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return {};
}

// Every byte and folder entry of the copy on disk before it takes the
// item's name and the source goes: one flush of its file system, rather
// than one per file of a large tree.
Status flush_file_system_of(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::syncfs(fd.get()) != 0) return fail(errno_text(errno));
  return {};
}

// The whole copy of `source` at `copy`, on disk, its name recorded before it
// is made; `made` says whether anything of it stands there to remove.
Status make_copy(const fs::path& source, const fs::path& copy, bool folder, data::PendingSave& pending, bool& made) {
  if (folder) {
    pending.will_make_folder(copy);
    if (::mkdir(copy.c_str(), 0700) != 0) return fail("mkdir {}: {}", copy.string(), errno_text(errno));
    made = true;
    if (auto copied = data::copy_dir_into_new_folder(source, copy); !copied) return copied;
  } else {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0)
      if (auto kind = files::uncopyable_kind(st.st_mode)) return fail("{} is {}, which cannot be copied", source.string(), *kind);
    pending.will_make(copy);
    // The copier removes what it made when it fails.
    if (auto copied = files::copy_to_new_file(source, copy); !copied) return fail(errno_text(copied.error()));
    made = true;
  }
  return flush_file_system_of(copy);
}

// The copier's texts name the item's place rather than the copy's name.
std::string naming_the_target(std::string text, const fs::path& copy, const fs::path& target) {
  const std::string& from = copy.native();
  const std::string& to = target.native();
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Status move_by_copy_paths(const fs::path& source, const fs::path& target, bool folder) {
  const fs::path copy = copy_name_beside(target);
  data::PendingSave pending(target);
  bool made = false;
  auto copied = make_copy(source, copy, folder, pending, made);
  const int named = copied ? files::rename_no_replace(copy, target) : 0;
  if (!copied || named != 0) {
    auto removed = made ? remove_item(copy, folder) : Status();
    if (named == EEXIST && removed) return fail("\"{}\" already exists in destination", target.filename().string());
    const std::string why = copied ? errno_text(named) : naming_the_target(copied.error(), copy, target);
    if (!removed)
      return fail("Move failed: {}; the partial copy at {} could not be removed: {}", why, copy.string(),
                  removed.error());
    return fail("Move failed: {}", why);
  }
  files::flush_folder_of(target);
  if (auto removed = remove_item(source, folder); !removed)
    return fail("Move succeeded but cleanup failed: {}", removed.error());
  return {};
}

}  // namespace

// For now the copy goes by the places' paths as they were found.
Status move_by_copy(const files::Place& source, const files::Place& target, bool folder) {
  return move_by_copy_paths(source.path(), target.path(), folder);
}

}  // namespace korv::file_browser
