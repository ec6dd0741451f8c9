#include "backup/staging_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "core/bounded_read.hpp"
#include "core/dir_cursor.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/sys_error.hpp"

namespace korv::backup {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int rename_flags(const fs::path& from, const fs::path& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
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

Result<StagingFolder> StagingFolder::create(const fs::path& data_dir) {
  std::string name = (data_dir.parent_path() / (data_dir.filename().string() + ".restore-XXXXXX")).string();
  if (!::mkdtemp(name.data())) return fail("Could not create data dir: {}", errno_text(errno));  // 0700
  StagingFolder staged(fs::path(name), ::open(name.c_str(), kFolderFlags));
  if (staged.lock_fd_ < 0 || ::flock(staged.lock_fd_, LOCK_EX) != 0)
    return fail("Could not create data dir: {}", errno_text(errno));
  const int marker = ::openat(staged.lock_fd_, std::string(kStagedMarker).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (marker < 0) return fail("Could not create data dir: {}", errno_text(errno));
  ::close(marker);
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
  struct stat st{};
  if (::lstat(data_dir.c_str(), &st) != 0) {
    if (int e = rename_flags(path_, data_dir, RENAME_NOREPLACE))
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
    if (int aside = rename_flags(old_data, set_aside, RENAME_NOREPLACE)) {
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
  // the second fails.
  if (int aside = rename_flags(data_dir, set_aside, RENAME_NOREPLACE))
    return fail("Could not move existing data aside: {}{}", errno_text(aside), kNothingRestored);
  if (int in = rename_flags(path_, data_dir, RENAME_NOREPLACE)) {
    if (rename_flags(set_aside, data_dir, RENAME_NOREPLACE) == 0)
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
      if (::lstat(data_dir.c_str(), &st) == 0) {
        (void)files::remove_tree(path);  // never swapped in: the data folder is as it was
        continue;
      }
      // No data folder beside it: killed between the two renames of a file
      // system without the exchange (the old data already aside), or before
      // the one rename when there was no data folder.
      const auto aside = named_set_aside(path);
      if (!aside) {
        (void)files::remove_tree(path);  // not complete, so nothing was moved yet
        continue;
      }
      if (rename_flags(path, data_dir, RENAME_NOREPLACE) == 0) remove_markers(lock.fd);
      else (void)rename_flags(*aside, data_dir, RENAME_NOREPLACE);  // the old data back
      (void)fsync_path(data_dir.parent_path());
      if (::lstat(aside->c_str(), &st) == 0) named.push_back(*aside);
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
    const fs::path base = restore_place(linked_data_dir, set_aside()).set_aside;
    for (int n = 1; n <= 100; ++n) {
      const fs::path target = n == 1 ? base : fs::path(base.string() + "-" + std::to_string(n));
      if (int e = rename_flags(path, target, RENAME_NOREPLACE); e == 0) {
        named.push_back(target);
        break;
      } else if (e != EEXIST) {
        break;
      }
    }
  }
  // A staged tree swapped in just before the kill still has its markers.
  if (FolderLock data{::open(data_dir.c_str(), kFolderFlags)}; data.fd >= 0) remove_markers(data.fd);
  return named;
}

}  // namespace korv::backup
