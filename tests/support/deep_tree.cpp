/*
 * Builds, reads and removes folder trees by holding a descriptor on the current folder and naming
 * only its direct children, so below the root no call is given a path that grows with depth. The
 * walks move through step_down and step_up, which close the folder they leave, so one walking
 * descriptor is enough at any depth. Reading and removing are loops that keep their own record of
 * the way back instead of recursing, so a deep tree costs heap and not stack.
 */
#include "support/deep_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace korv::test {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Listed {
  std::vector<std::string> folders;
  std::vector<std::string> others;
};

Listed list_at(int fd) {
  Listed out;
  // Opening "." anew gives the listing its own descriptor and read position; closedir closes that
  // one, and the caller's fd stays usable.
  int own = ::openat(fd, ".", kDirFlags);
  if (own < 0) throw std::runtime_error("deep_tree: cannot list a folder");
  DIR* d = ::fdopendir(own);
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // A link to a folder lands in others, as does an entry that cannot be examined, so no walk
    // goes through a link.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      out.folders.push_back(std::move(name));
    else
      out.others.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

// One step down or up, closing the folder left.
int step_down(int fd, const std::string& name) {
  int child = ::openat(fd, name.c_str(), kDirFlags);
  ::close(fd);
  return child;
}
int step_up(int fd) {
  int up = ::openat(fd, "..", kDirFlags);
  ::close(fd);
  return up;
}

}  // namespace

std::filesystem::path deep_tree_parent() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

void make_chain(const std::filesystem::path& root, std::size_t depth, const std::string& name,
                const std::function<void(int, std::size_t)>& at_level) {
  int fd = ::open(root.c_str(), kDirFlags);
  if (fd < 0) throw std::runtime_error("make_chain: cannot open the root");
  for (std::size_t level = 1; level <= depth; ++level) {
    // An existing folder is accepted, so a second call with the same name walks down the chain
    // already there and can make it deeper.
    if (::mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("make_chain: mkdirat");
    fd = step_down(fd, name);
    if (fd < 0) throw std::runtime_error("make_chain: openat");
    if (at_level) at_level(fd, level);
  }
  ::close(fd);
}

void write_file_at(int dir_fd, const std::string& name, const std::string& content, mode_t mode) {
  // The file starts as 0600 and gets its final bits from fchmod, which the umask does not touch,
  // so a mode such as 0666 comes out exact.
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("write_file_at: open");
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw std::runtime_error("write_file_at: write");
  ::fchmod(fd, mode);
  ::close(fd);
}

std::map<std::string, TreeFile> read_tree(const std::filesystem::path& root) {
  std::map<std::string, TreeFile> out;
  int fd = ::open(root.c_str(), kDirFlags);
  if (fd < 0) return out;
  // Per level on the path: the folders not yet visited, and the prefix length.
  std::vector<std::pair<std::vector<std::string>, std::size_t>> todo;
  std::string prefix;
  auto visit = [&] {
    Listed l = list_at(fd);
    for (const auto& name : l.others) {
      struct stat st{};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      int f = ::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC);
      TreeFile file{.mode = st.st_mode & 07777};
      char buf[65536];
      for (ssize_t n; (n = ::read(f, buf, sizeof buf)) > 0;) file.content.append(buf, static_cast<std::size_t>(n));
      ::close(f);
      out[prefix + name] = std::move(file);
    }
    todo.push_back({std::move(l.folders), prefix.size()});
  };
  visit();
  while (!todo.empty()) {
    auto& folders = todo.back().first;
    if (folders.empty()) {
      todo.pop_back();
      if (todo.empty()) break;
      // For a/b the levels hold lengths 0, 2 and 4: leaving b cuts "a/b/" to 2 characters, "a/".
      prefix.resize(todo.back().second);
      fd = step_up(fd);
      continue;
    }
    std::string name = std::move(folders.back());
    folders.pop_back();
    fd = step_down(fd, name);
    if (fd < 0) throw std::runtime_error("read_tree: openat");
    prefix += name + "/";
    visit();
  }
  ::close(fd);
  return out;
}

bool remove_deep(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), kDirFlags);
  // A root that is a file or a link does not open with these flags and is unlinked itself; one
  // already missing counts as removed.
  if (fd < 0) return ::unlink(root.c_str()) == 0 || errno == ENOENT;
  std::vector<std::string> names;  // the path below the root
  for (;;) {
    Listed l = list_at(fd);
    // Failures are not checked here: an entry that stays makes the removal of its folder fail, and
    // that returns false.
    for (const auto& name : l.others) ::unlinkat(fd, name.c_str(), 0);
    if (!l.folders.empty()) {
      names.push_back(l.folders.front());
      fd = step_down(fd, names.back());
      if (fd < 0) return false;
      continue;
    }
    if (names.empty()) break;
    fd = step_up(fd);
    if (fd < 0) return false;
    if (::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0) {
      ::close(fd);
      return false;
    }
    names.pop_back();
  }
  ::close(fd);
  return ::rmdir(root.c_str()) == 0;
}

}  // namespace korv::test
