/*
 * Walks a folder tree by descriptors and removes trees without recursion. The cursor's path is a
 * stack of levels: enter() pushes a child opened relative to the current folder, and leave() pops
 * back to the parent, reopening it when push() had closed it. Removal unlinks the plain entries of
 * a folder and collects the names of its subfolders, then enters each of these and removes it from
 * its parent once it is empty. Errors travel as errno values until remove_tree_at() turns them
 * into a Status.
 */
#include "core/dir_cursor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/sys_error.hpp"

namespace korv::files {

namespace {

constexpr int kTreeFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Folders entered through links keep their parents open: past this many
// the path is refused rather than holding descriptors without bound.
constexpr std::size_t kTreePinnedBound = 8 * DirCursor::kOpenBound;

struct TreeEntry {
  std::string name;
  unsigned char type;
};

std::expected<std::vector<TreeEntry>, int> read_tree_entries(int dir_fd) {
  // A fresh open of "." and not a dup: closedir() closes the descriptor it was given, and a dup
  // would share the read position of dir_fd, so a second listing would start at the end.
  const int own = ::openat(dir_fd, ".", kTreeFolderFlags);
  if (own < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    const int e = errno;
    ::close(own);
    return std::unexpected(e);
  }
  std::vector<TreeEntry> out;
  int error = 0;
  for (;;) {
    // readdir() returns null both at the end and on an error; only an errno cleared before each
    // call tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      error = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  ::closedir(dir);
  if (error != 0) return std::unexpected(error);
  return out;
}

bool is_tree_folder(int dir_fd, const TreeEntry& e) {
  // Some file systems leave the type unknown; only then is the entry itself asked. A link is not a
  // folder here, nor is an entry whose fstatat() fails.
  if (e.type != DT_UNKNOWN) return e.type == DT_DIR;
  struct stat st{};
  return ::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes every entry of the current folder that is not a folder; the
// folders' names go to `folders`.
int clear_tree_files(int dir_fd, std::vector<std::string>& folders) {
  auto entries = read_tree_entries(dir_fd);
  if (!entries) return entries.error();
  for (auto& e : *entries) {
    if (is_tree_folder(dir_fd, e)) {
      folders.push_back(std::move(e.name));
    } else if (::unlinkat(dir_fd, e.name.c_str(), 0) != 0) {
      if (errno == EISDIR) folders.push_back(std::move(e.name));  // became a folder meanwhile
      else if (errno != ENOENT) return errno;
    }
  }
  return 0;
}

}  // namespace

std::expected<DirCursor, int> DirCursor::open(const std::filesystem::path& root, bool follow) {
  return open_at(AT_FDCWD, root, follow);
}

std::expected<DirCursor, int> DirCursor::open_at(int dir_fd, const std::filesystem::path& root, bool follow) {
  const int fd = ::openat(dir_fd, root.c_str(), kTreeFolderFlags | (follow ? 0 : O_NOFOLLOW));
  // A link refused by O_NOFOLLOW can report ELOOP, which becomes ENOTDIR like any other
  // non-folder. With `follow` it stays ELOOP, a chain of links too long to resolve.
  if (fd < 0) return std::unexpected(!follow && errno == ELOOP ? ENOTDIR : errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  DirCursor c;
  c.push({.dev = st.st_dev, .ino = st.st_ino, .fd = fd});
  return c;
}

// The source is left without levels, so its destructor closes nothing; fd() and depth() must not
// be called on it afterwards.
DirCursor::DirCursor(DirCursor&& other) noexcept
    : levels_(std::exchange(other.levels_, {})), closable_(std::exchange(other.closable_, {})), open_(other.open_) {
  other.open_ = 0;
}

DirCursor::~DirCursor() {
  for (const Level& l : levels_)
    if (l.fd >= 0) ::close(l.fd);
}

void DirCursor::push(Level level) {
  // The old top may be closed from now on, unless the new level came through a link, whose ".."
  // would not lead back to it.
  if (!levels_.empty() && !level.via_link) closable_.push_back(levels_.size() - 1);
  levels_.push_back(std::move(level));
  ++open_;
  // With a bound of 32, entering the 32nd folder below the root makes 33 open, and level 0 is
  // closed. When every level below the top is pinned by a link, the count may pass the bound.
  while (open_ > kOpenBound && !closable_.empty()) {
    Level& shallow = levels_[closable_.front()];
    closable_.pop_front();
    ::close(shallow.fd);
    shallow.fd = -1;
    --open_;
  }
}

int DirCursor::enter(const std::string& name, bool follow) {
  if (open_ >= kTreePinnedBound) return EMFILE;
  bool via_link = false;
  if (follow) {
    struct stat link{};
    via_link = ::fstatat(fd(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
  }
  const int child = ::openat(fd(), name.c_str(), kTreeFolderFlags | (follow ? 0 : O_NOFOLLOW));
  if (child < 0) return !follow && errno == ELOOP ? ENOTDIR : errno;
  struct stat st{};
  if (::fstat(child, &st) != 0) {
    const int e = errno;
    ::close(child);
    return e;
  }
  push({.name = name, .dev = st.st_dev, .ino = st.st_ino, .fd = child, .via_link = via_link});
  return 0;
}

int DirCursor::leave() {
  if (levels_.size() < 2) return EINVAL;
  Level& parent = levels_[levels_.size() - 2];
  // The parent is reopened while the child is still open, so a failure up to here leaves the
  // cursor unchanged.
  if (parent.fd < 0) {
    const int up = ::openat(fd(), "..", kTreeFolderFlags);
    if (up < 0) return errno;
    struct stat st{};
    if (::fstat(up, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
      ::close(up);
      return ESTALE;  // the folder was moved while the walk was below it
    }
    parent.fd = up;
    ++open_;
  }
  // The parent becomes the top, which must stay open, so push() may no longer pick it.
  if (!closable_.empty() && closable_.back() == levels_.size() - 2) closable_.pop_back();
  ::close(levels_.back().fd);
  --open_;
  levels_.pop_back();
  return 0;
}

std::expected<std::vector<std::string>, int> list_folder(int dir_fd) {
  auto entries = read_tree_entries(dir_fd);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

namespace {

// Removes everything below the cursor's folder, which stays (empty) where the
// cursor started: 0 or the errno value.
int empty_tree(DirCursor& c) {
  const std::size_t base = c.depth();
  // The folders still to remove below each level of the cursor's path.
  std::vector<std::vector<std::string>> todo(1);
  if (int e = clear_tree_files(c.fd(), todo.back())) return e;
  while (!todo.empty()) {
    if (!todo.back().empty()) {
      const std::string name = std::move(todo.back().back());
      todo.back().pop_back();
      if (int e = c.enter(name, false)) {
        if (e == ENOENT) continue;
        if (e != ENOTDIR) return e;
        // Replaced by a file meanwhile: removed as one.
        if (::unlinkat(c.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return errno;
        continue;
      }
      todo.emplace_back();
      if (int e = clear_tree_files(c.fd(), todo.back())) return e;
      continue;
    }
    // What appeared while the folders below were removed goes too.
    if (int e = clear_tree_files(c.fd(), todo.back())) return e;
    if (!todo.back().empty()) continue;
    todo.pop_back();
    if (c.depth() == base) break;
    // Copied, since leave() destroys the level that holds the name.
    const std::string name = c.name(c.depth());
    if (int e = c.leave()) return e;
    // An entry that appeared after the last listing makes this fail, and the removal ends with
    // that error.
    if (::unlinkat(c.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

}  // namespace

Status remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_text(errno));
    return {};
  }
  auto cursor = DirCursor::open_at(dir_fd, name, false);
  if (!cursor) return fail(errno_text(cursor.error()));
  if (int e = empty_tree(*cursor)) return fail(errno_text(e));
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return {};
}

Status remove_tree(const std::filesystem::path& path) { return remove_tree_at(AT_FDCWD, path.native()); }

}  // namespace korv::files
