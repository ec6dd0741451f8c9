#include "backup/staging_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "backup/folder_modes.hpp"
#include "backup/restore_lock.hpp"
#include "core/bounded_read.hpp"
#include "core/dir_cursor.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/rename_at.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"

namespace korv::backup {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int rename_flags(const fs::path& from, const fs::path& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

// Never over something there; a file system that takes no flag at all gets
// a plain rename after a check of its own, under the restore lock.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  return files::rename_no_replace_at(AT_FDCWD, from.native(), AT_FDCWD, to.native());
}

// `from` to `base`, or the first free one of "{base}-2", "{base}-3"...: the
// name it now has.
std::optional<fs::path> rename_to_free_name(const fs::path& from, const fs::path& base) {
  for (int n = 1; n <= 100; ++n) {
    const fs::path target = n == 1 ? base : fs::path(base.string() + "-" + std::to_string(n));
    const int e = rename_no_replace(from, target);
    if (e == 0) return target;
    if (e != EEXIST) break;
  }
  return std::nullopt;
}

// A data folder standing where a complete staged tree goes, once the old
// data is aside, was made meanwhile by another copy of the program (one
// that started, or saved, between the two renames): it goes away when
// empty, else aside under a pre-restore name of its own, so that the staged
// tree, never deleted for it, takes the data folder's name. 0 or the errno.
int clear_data_folder_made_meanwhile(const fs::path& data_dir, const fs::path& aside_base) {
  if (::rmdir(data_dir.c_str()) == 0) return 0;
  if (errno != ENOTEMPTY && errno != EEXIST) return errno;
  auto moved = rename_to_free_name(data_dir, aside_base);
  if (!moved) return EEXIST;
  std::fprintf(stderr, "A data folder made while a restore was under way was set aside in %s\n", moved->c_str());
  return 0;
}

int fsync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return errno;
  const int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// What the complete marker names: where the old data goes, or went.
std::optional<fs::path> named_set_aside(const fs::path& staged) {
  auto text = files::read_regular_file(staged / std::string(kCompleteMarker), PATH_MAX, files::LastLink::Refuse);
  if (!text || text->empty() || text->find('\0') != std::string::npos) return std::nullopt;
  return fs::path(*text);
}

// A staged tree that never went in is removed, and the start says which
// restore that was: the user may not have seen it fail.
void remove_restore_not_made(const fs::path& staged) {
  auto archive = files::read_regular_file(staged / std::string(kStagedMarker), PATH_MAX, files::LastLink::Refuse);
  (void)files::remove_tree(staged);
  if (archive && !archive->empty())
    std::fprintf(stderr, "[Backup] The restore from %s was cut short when the program ended: it was not made, and "
                 "the data folder is as it was\n", utf8::utf8_lossy(*archive).c_str());
  else
    std::fprintf(stderr, "[Backup] A restore was cut short when the program ended: it was not made, and the data "
                 "folder is as it was\n");
}

void remove_markers(int folder_fd) {
  ::unlinkat(folder_fd, std::string(kStagedMarker).c_str(), 0);
  ::unlinkat(folder_fd, std::string(kCompleteMarker).c_str(), 0);
}

// A folder's descriptor, closed at the end of the scope.
struct FolderLock {
  int fd = -1;
  ~FolderLock() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<StagingFolder> StagingFolder::create(const fs::path& data_dir, std::string_view shown_archive) {
  std::string name = (data_dir.parent_path() / (data_dir.filename().string() + ".restore-XXXXXX")).string();
  if (!::mkdtemp(name.data())) return fail("Could not create data dir: {}", errno_text(errno));  // 0700
  StagingFolder staged(fs::path(name), ::open(name.c_str(), kFolderFlags));
  if (staged.lock_fd_ < 0 || ::flock(staged.lock_fd_, LOCK_EX) != 0)
    return fail("Could not create data dir: {}", errno_text(errno));
  const int marker = ::openat(staged.lock_fd_, std::string(kStagedMarker).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (marker < 0) return fail("Could not create data dir: {}", errno_text(errno));
  process::UniqueFd closed(marker);
  if (auto written = files::write_all(marker, shown_archive); !written)
    return fail("Could not create data dir: {}", written.error());
  return staged;
}

Status StagingFolder::seal(const fs::path& set_aside) {
  // One syncfs rather than an fsync per file: a restored tree is mostly many
  // small files, and one flush of the file system writes them and their
  // folders in a single journal commit, where an fsync each costs a commit
  // each (measured here on ext4 for 2,000 files of 2 kB: about a tenth of
  // the processor time, and less waiting). It also flushes what others
  // wrote there, which a restore, done seldom, can afford.
  if (::syncfs(lock_fd_) != 0) return fail("Could not create data dir: {}{}", errno_text(errno), kNothingRestored);
  // Only now, and flushed before any rename: "every entry is in, on disk".
  const int fd = ::openat(lock_fd_, std::string(kCompleteMarker).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Could not create data dir: {}{}", errno_text(errno), kNothingRestored);
  process::UniqueFd marker(fd);
  if (auto written = files::write_all(fd, set_aside.native()); !written)
    return fail("Could not create data dir: {}{}", written.error(), kNothingRestored);
  if (::fsync(fd) != 0 || ::fsync(lock_fd_) != 0)
    return fail("Could not create data dir: {}{}", errno_text(errno), kNothingRestored);
  return {};
}

StagingFolder::~StagingFolder() {
  if (!path_.empty()) (void)files::remove_tree(path_);  // by descriptors: links removed, never followed
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::optional<std::string>> StagingFolder::swap_in(const fs::path& data_dir, const fs::path& set_aside) {
  // The staged tree, wherever it now is, is no longer a staged tree.
  auto placed = [&] {
    path_.clear();
    remove_markers(lock_fd_);
    (void)fsync_path(data_dir.parent_path());  // the renames, on disk
  };
  if (auto sealed = seal(set_aside); !sealed) return fail(sealed.error());
  // No copy of the program starting now finds the data folder's name empty
  // between the renames, nor finishes this restore as a killed one.
  auto lock = RestoreLock::take(data_dir);
  if (!lock) return fail("Could not move existing data aside: {}{}", lock.error(), kNothingRestored);
  struct stat st{};
  if (::lstat(data_dir.c_str(), &st) != 0) {
    if (int e = rename_no_replace(path_, data_dir))
      return fail("Could not create data dir: {}{}", errno_text(e), kNothingRestored);
    placed();
    return std::nullopt;
  }
  // Held until the old data has its pre-restore name, so that a copy of the
  // program starting meanwhile does not take it for a killed restore's.
  FolderLock old_data_lock{::open(data_dir.c_str(), kFolderFlags)};
  if (old_data_lock.fd >= 0) ::flock(old_data_lock.fd, LOCK_EX);
  // One exchange, so the data folder's name never stands empty for another
  // writer to fill; the old data then goes from the staging name aside.
  int e = rename_flags(path_, data_dir, RENAME_EXCHANGE);
  if (e == 0) {
    const fs::path old_data = std::exchange(path_, {});
    if (int aside = rename_no_replace(old_data, set_aside)) {
      if (rename_flags(old_data, data_dir, RENAME_EXCHANGE) == 0) {
        path_ = old_data;  // the staged tree again
        return fail("Could not move existing data aside: {}{}", errno_text(aside), kNothingRestored);
      }
      placed();
      return fail("Could not move existing data aside: {}; the previous data is in {}", errno_text(aside),
                  old_data.string());
    }
    placed();
    return set_aside.string();
  }
  if (e != EINVAL && e != ENOSYS)
    return fail("Could not move existing data aside: {}{}", errno_text(e), kNothingRestored);
  // A file system without the exchange: two renames, the first undone when
  // the second fails. A running copy that saved in between made a data
  // folder there: it goes aside too, and the staged tree goes in.
  if (int aside = rename_no_replace(data_dir, set_aside))
    return fail("Could not move existing data aside: {}{}", errno_text(aside), kNothingRestored);
  int in = rename_no_replace(path_, data_dir);
  if (in == EEXIST && clear_data_folder_made_meanwhile(data_dir, set_aside) == 0) in = rename_no_replace(path_, data_dir);
  if (in != 0) {
    if (rename_no_replace(set_aside, data_dir) == 0)
      return fail("Could not create data dir: {}{}", errno_text(in), kNothingRestored);
    path_.clear();  // kept, marked complete: the next start puts it, or the old data, in place
    return fail("Could not create data dir: {}; the previous data is in {}", errno_text(in), set_aside.string());
  }
  placed();
  return set_aside.string();
}

RestorePlace restore_place(const fs::path& data_dir, const fs::path& set_aside) {
  // A link to a link is followed to its end; one that leads nowhere yet
  // names the folder to make.
  std::error_code ec;
  fs::path folder = data_dir;
  for (int hops = 0; fs::is_symlink(fs::symlink_status(folder, ec)); ++hops) {
    fs::path to = fs::read_symlink(folder, ec);
    if (!ec) to = fs::weakly_canonical(folder.parent_path() / to, ec);
    if (ec || hops == 40) return {data_dir, set_aside};  // unreadable, or a loop: as it stands
    folder = std::move(to);
  }
  if (folder == data_dir) return {data_dir, set_aside};
  return {folder, folder.parent_path() / set_aside.filename()};
}

std::vector<fs::path> finish_interrupted_restores(const fs::path& linked_data_dir,
                                                  const std::function<fs::path()>& set_aside) {
  std::vector<fs::path> named;
  const fs::path data_dir = restore_place(linked_data_dir, {}).data;
  // Held until every tree is where it goes: a second copy starting now
  // waits here rather than make a data folder in a restored tree's place.
  auto held = RestoreLock::take(data_dir);
  if (!held) {
    std::fprintf(stderr, "An interrupted restore of %s is left for the next start: %s\n", data_dir.c_str(),
                 held.error().c_str());
    return named;
  }
  const std::string prefix = data_dir.filename().string() + ".restore-";
  std::error_code ec;
  for (fs::directory_iterator it(data_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().native();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    FolderLock lock{::open(path.c_str(), kFolderFlags)};
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a restore still at work
    if (::fstatat(lock.fd, std::string(kStagedMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Complete, and the old data already aside: killed between the two
      // renames of a file system without the exchange, or before the one
      // rename when there was no data folder.
      const auto aside = named_set_aside(path);
      const bool moved_aside = aside && ::lstat(aside->c_str(), &st) == 0;
      if (::lstat(data_dir.c_str(), &st) == 0) {
        // Never swapped in, and the data folder is as it was; or one that
        // another copy made after the old data went aside, which never
        // costs the restored tree.
        if (!moved_aside || clear_data_folder_made_meanwhile(data_dir, restore_place(linked_data_dir, set_aside()).set_aside) != 0) {
          if (!moved_aside) remove_restore_not_made(path);
          continue;
        }
      } else if (!aside) {
        remove_restore_not_made(path);  // not complete, so nothing was moved yet
        continue;
      }
      if (rename_no_replace(path, data_dir) == 0) remove_markers(lock.fd);
      else if (aside) (void)rename_no_replace(*aside, data_dir);  // the old data back
      (void)fsync_path(data_dir.parent_path());
      if (aside && ::lstat(aside->c_str(), &st) == 0) named.push_back(*aside);
      continue;
    }
    auto entries = files::list_folder(lock.fd);
    if (!entries) continue;
    if (entries->empty()) {
      ::rmdir(path.c_str());  // killed before its marker was made
      continue;
    }
    // The previous data of a restore killed after the swap: its pre-restore
    // name, or the first free one after it.
    if (auto target = rename_to_free_name(path, restore_place(linked_data_dir, set_aside()).set_aside))
      named.push_back(*target);
  }
  // A staged tree swapped in just before the kill still has its markers,
  // and its folders may still wait for their bits.
  if (FolderLock data{::open(data_dir.c_str(), kFolderFlags)}; data.fd >= 0) remove_markers(data.fd);
  apply_recorded_folder_modes(data_dir, data_dir);
  return named;
}

}  // namespace korv::backup
