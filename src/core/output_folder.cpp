#include "core/output_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/bounded_read.hpp"
#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"

namespace korv::files {

namespace {

using process::UniqueFd;

// openat with O_NOFOLLOW reports a link as ELOOP, or with O_DIRECTORY as
// ENOTDIR: told apart from a file by what is there.
std::string open_error(int dir_fd, const std::string& name, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return "Is a symbolic link";
  return errno_text(err);
}

UniqueFd enter(int dir_fd, const std::string& name) {
  return UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

OutputFolder::OutputFolder(UniqueFd root, std::filesystem::path path, NameNotes* notes)
    : path_(std::move(path)), notes_(notes) {
  folders_[""].fd = std::move(root);
}

OutputFolder::OutputFolder(OutputFolder&& other) noexcept
    : folders_(std::exchange(other.folders_, {})), path_(std::move(other.path_)), notes_(other.notes_) {}

OutputFolder::~OutputFolder() {
  // The renames reach the disk with their folders.
  for (auto& [name, folder] : folders_) {
    if (folder.renamed) ::fsync(folder.fd.get());
  }
}

Result<OutputFolder> OutputFolder::open(const std::filesystem::path& path, NameNotes* notes) {
  // Every link on the way judged as the kernel's rule for shared folders would.
  auto held = open_folder(path.native());
  if (!held) return fail(std::move(held.error()));
  auto fd = reopen_folder(held->fd.get());
  if (!fd) return fail(std::move(fd.error()));
  return OutputFolder(std::move(*fd), path, notes);
}

Result<OutputFolder::Folder*> OutputFolder::folder_of(std::string_view rel, std::string& leaf) {
  Folder* at = &folders_.at("");
  std::string path;
  leaf.clear();
  for (;;) {
    const std::size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (part == "..") return fail(errno_text(EACCES));
    if (slash == std::string_view::npos) {
      leaf = part == "." ? std::string() : std::string(part);
      return at;
    }
    rel.remove_prefix(slash + 1);
    if (part.empty() || part == ".") continue;
    if (!path.empty()) path += '/';
    path += part;
    auto known = folders_.find(path);
    if (known == folders_.end()) {
      const std::string name(part);
      UniqueFd fd = enter(at->fd.get(), name);
      if (!fd) return fail(open_error(at->fd.get(), name, errno));
      known = folders_.emplace(path, Folder{std::move(fd)}).first;
    }
    at = &known->second;
  }
}

Status OutputFolder::make_folder(std::string_view rel, mode_t mode) {
  std::string leaf;
  auto parent = folder_of(rel, leaf);
  if (!parent) return fail(std::move(parent.error()));
  if (leaf.empty()) return {};
  const int dir_fd = (*parent)->fd.get();
  if (::mkdirat(dir_fd, leaf.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
  // Entered now, so that a link put there after the mkdir is refused too.
  UniqueFd fd = enter(dir_fd, leaf);
  if (!fd) return fail(open_error(dir_fd, leaf, errno));
  return {};
}

Status OutputFolder::write(std::string_view rel, std::string_view bytes, mode_t new_mode) {
  return replace(rel, bytes, new_mode & ~process_umask(), true);
}

Status OutputFolder::write_exact(std::string_view rel, std::string_view bytes, mode_t mode) {
  return replace(rel, bytes, mode, false);
}

Status OutputFolder::replace(std::string_view rel, std::string_view bytes, mode_t mode, bool keep_own_mode) {
  std::string leaf;
  auto folder = folder_of(rel, leaf);
  if (!folder) return fail(std::move(folder.error()));
  if (leaf.empty()) return fail(errno_text(EISDIR));
  const int dir_fd = (*folder)->fd.get();
  struct stat st {};
  if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (keep_own_mode && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return fail(errno_text(errno));
  }

  // The atomic writer's own temporary, recorded before it is made.
  const std::filesystem::path folder_path = path_ / std::filesystem::path(std::string(rel)).parent_path();
  auto temp = write_temp_at(dir_fd, folder_path, leaf, bytes, mode, notes_);
  if (!temp) return fail(std::move(temp.error().message));
  if (::renameat(dir_fd, temp->name.c_str(), dir_fd, leaf.c_str()) != 0) {
    const int err = errno;
    temp->fd.reset();
    ::unlinkat(dir_fd, temp->name.c_str(), 0);
    return fail(errno_text(err));
  }
  (*folder)->renamed = true;
  return {};
}

Result<std::optional<std::string>> OutputFolder::read(std::string_view rel, std::size_t limit) {
  std::string leaf;
  auto folder = folder_of(rel, leaf);
  if (!folder) return fail(std::move(folder.error()));
  if (leaf.empty()) return fail(errno_text(EISDIR));
  const int dir_fd = (*folder)->fd.get();
  auto bytes = read_regular_file_at(dir_fd, leaf, limit, LastLink::Refuse);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  struct stat st {};
  if (bytes.error().fault == BoundedReadFault::Open && ::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT)
    return std::optional<std::string>();
  return fail(std::move(bytes.error().message));
}

}  // namespace korv::files
