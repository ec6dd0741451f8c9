#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "core/dir_cursor.hpp"
#include "core/process/unique_fd.hpp"
#include "core/sys_error.hpp"

namespace korv::files {
namespace {

using process::UniqueFd;

Result<std::string> read_fd(int fd) {
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return data;
    if (errno == EINTR) continue;
    return fail(errno_text(errno));
  }
}

// The umask as the kernel reports it: setting it to read it back would
// leave it at 0 for a moment in which another thread's files are made.
mode_t process_umask() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
  if (n > 0) {
    std::string_view text(buf, static_cast<std::size_t>(n));
    if (auto at = text.find("\nUmask:\t"); at != std::string_view::npos) {
      mode_t mask = 0;
      for (char c : text.substr(at + 8, 4)) {
        if (c < '0' || c > '7') break;
        mask = mask * 8 + static_cast<mode_t>(c - '0');
      }
      return mask & 0777;
    }
  }
  return 022;
}

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
  }
}

std::filesystem::path temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return std::filesystem::path(tmp);
  return "/tmp";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  return read_fd(fd.get());
}

Status read_file_into(const std::filesystem::path& path, std::string& out) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  struct stat st {};
  std::size_t expected = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  // Read straight into the string: its size as stated, then whatever follows.
  std::size_t used = 0;
  out.resize(std::max<std::size_t>(expected + 1, 4096));
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    out.clear();
    return fail(errno_text(err));
  }
  out.resize(used);
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text(errno));
  }
  auto data = read_fd(fd.get());
  if (!data) return fail(std::move(data.error()));
  return std::optional<std::string>(std::move(*data));
}

std::expected<void, AtomicWriteError> write_atomic_steps(const std::filesystem::path& path, std::string_view bytes,
                                                         mode_t mode) {
  auto dir = parent_or_dot(path);
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  auto failed = [](AtomicWriteStep step, int err) {
    return std::unexpected(AtomicWriteError{step, errno_text(err)});
  };
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return failed(AtomicWriteStep::Write, errno);
  auto give_up = [&](AtomicWriteStep step, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return failed(step, err);
  };
  // Held until the rename: the start-up sweep leaves a locked temporary alone.
  if (::flock(fd.get(), LOCK_EX) != 0) return give_up(AtomicWriteStep::Write, errno);
  if (::fchmod(fd.get(), mode) != 0) return give_up(AtomicWriteStep::Write, errno);
  if (auto written = write_all(fd.get(), bytes); !written) {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{AtomicWriteStep::Write, std::move(written.error())});
  }
  if (::fsync(fd.get()) != 0) return give_up(AtomicWriteStep::Write, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(AtomicWriteStep::Rename, errno);
  fd.reset();  // flushed above, so closing has nothing left to report
  // The rename itself reaches the disk with the folder.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) ::fsync(dir_fd.get());
  return {};
}

Result<std::filesystem::path> link_target(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return fail(ec.message());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail(errno_text(ELOOP));
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto written = write_atomic_steps(path, bytes, mode);
  if (!written) return fail(std::move(written.error().message));
  return {};
}

bool is_atomic_temp_name(std::string_view name, std::string_view target_name) {
  constexpr std::size_t kUnique = 6;
  if (name.size() != target_name.size() + 2 + kUnique || !name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(target_name)) return false;
  name.remove_prefix(target_name.size());
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool atomic_temp_is_stale(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t new_mode) {
  auto target = link_target(path);
  if (!target) return fail(std::move(target.error()));
  mode_t mode;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
    mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    mode = new_mode & ~process_umask();
  } else {
    return fail(errno_text(errno));
  }
  return write_atomic(*target, bytes, mode);
}

Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(errno_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::close(fd.release()) != 0) return fail(errno_text(errno));
  return {};
}

Status create_dirs(const std::filesystem::path& path, mode_t mode) {
  // Made one level at a time so that every private folder made here stays
  // private whatever the umask; a folder that exists keeps its mode.
  std::filesystem::path sofar;
  for (const auto& part : path) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), mode) == 0) {
      if (mode == 0700) ::chmod(sofar.c_str(), 0700);
    } else if (errno != EEXIST) {
      int err = errno;
      // A component that exists as something else reports as not a folder.
      struct stat st {};
      if (err == EACCES && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(errno_text(err));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
  return {};
}

std::string random_name_part(std::size_t length) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> raw(length);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The name only has to be unlikely to collide; O_EXCL makes it safe.
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& b : raw) b = static_cast<unsigned char>(fallback());
  }
  std::string out;
  out.reserve(length);
  for (auto b : raw) out.push_back(alphabet[b % (sizeof alphabet - 1)]);
  return out;
}

namespace {

// 0 or the errno of the failure; nothing is left behind on failure.
int create_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return errno;
  int err = 0;
  while (!bytes.empty() && err == 0) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n >= 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    else if (errno != EINTR) err = errno;
  }
  if (err == 0 && ::close(fd.release()) != 0) err = errno;
  if (err != 0) {
    fd.reset();
    ::unlink(path.c_str());
  }
  return err;
}

}  // namespace

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  if (int err = create_new_file(path, bytes, mode); err != 0) return fail(errno_text(err));
  return {};
}

Result<std::filesystem::path> write_private_temp(std::string_view prefix, std::string_view suffix,
                                                 std::string_view bytes, std::optional<std::filesystem::path> dir) {
  auto folder = dir ? *dir : temp_dir();
  for (int attempt = 0;; ++attempt) {
    auto path = folder / (std::string(prefix) + random_name_part() + std::string(suffix));
    int err = create_new_file(path, bytes, 0600);
    if (err == 0) return path;
    if (err == EEXIST && attempt < 100) continue;
    return fail(errno_text(err));
  }
}

// Folder trees by descriptors (core/dir_cursor.hpp).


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
  const int fd = ::open(root.c_str(), kTreeFolderFlags | (follow ? 0 : O_NOFOLLOW));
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

DirCursor::DirCursor(DirCursor&& other) noexcept
    : levels_(std::exchange(other.levels_, {})), closable_(std::exchange(other.closable_, {})), open_(other.open_) {
  other.open_ = 0;
}

DirCursor::~DirCursor() {
  for (const Level& l : levels_)
    if (l.fd >= 0) ::close(l.fd);
}

void DirCursor::push(Level level) {
  if (!levels_.empty() && !level.via_link) closable_.push_back(levels_.size() - 1);
  levels_.push_back(std::move(level));
  ++open_;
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

Status remove_tree(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
    return {};
  }
  auto cursor = DirCursor::open(path, false);
  if (!cursor) return fail(errno_text(cursor.error()));
  DirCursor& c = *cursor;
  // The folders still to remove below each level of the cursor's path.
  std::vector<std::vector<std::string>> todo(1);
  if (int e = clear_tree_files(c.fd(), todo.back())) return fail(errno_text(e));
  while (!todo.empty()) {
    if (!todo.back().empty()) {
      const std::string name = std::move(todo.back().back());
      todo.back().pop_back();
      if (int e = c.enter(name, false)) {
        if (e == ENOENT) continue;
        if (e != ENOTDIR) return fail(errno_text(e));
        // Replaced by a file meanwhile: removed as one.
        if (::unlinkat(c.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_text(errno));
        continue;
      }
      todo.emplace_back();
      if (int e = clear_tree_files(c.fd(), todo.back())) return fail(errno_text(e));
      continue;
    }
    // What appeared while the folders below were removed goes too.
    if (int e = clear_tree_files(c.fd(), todo.back())) return fail(errno_text(e));
    if (!todo.back().empty()) continue;
    todo.pop_back();
    if (c.depth() == 0) break;
    const std::string name = c.name(c.depth());
    if (int e = c.leave()) return fail(errno_text(e));
    if (::unlinkat(c.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno_text(errno));
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return {};
}

}  // namespace korv::files
