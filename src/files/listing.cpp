#include "files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <array>
#include <memory>
#include <set>
#include <utility>

#include "core/caller_path.hpp"
#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "files/caller_item.hpp"

namespace korv::file_browser {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSearchLimit = 200;

constexpr std::array<std::string_view, 10> kSkippedFolders = {
    "node_modules", ".git", "target", "dist", "dist-ui", "build", ".venv", "__pycache__", "bundled-node", "skills-bundled"};

bool is_skipped_folder(std::string_view name) {
  for (auto s : kSkippedFolders)
    if (s == name) return true;
  return false;
}

// An open folder listing, closed on scope exit: the folder open at `fd`
// (read through a descriptor of its own, so `fd` stays the caller's).
class DirReader {
 public:
  explicit DirReader(int fd) {
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir_ = own < 0 ? nullptr : ::fdopendir(own);
    error_ = dir_ ? 0 : errno;
    if (own >= 0 && !dir_) ::close(own);
  }
  ~DirReader() {
    if (dir_) ::closedir(dir_);
  }
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  bool ok() const { return dir_ != nullptr; }
  int error() const { return error_; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and "..", or nullptr at the end (an entry
  // the listing cannot read ends it too).
  const dirent* next() {
    while (dirent* d = ::readdir(dir_)) {
      std::string_view n = d->d_name;
      if (n != "." && n != "..") return d;
    }
    return nullptr;
  }

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
};

// The folder `path` names, found on the resolver's walk and held. Nothing
// (and no error) where the path names nothing that exists or leads through
// a folder the user may not enter; `not_listable` (with the reason) for
// anything else: a file, another user's link in a shared folder.
struct HeldListing {
  std::optional<files::HeldFolder> folder;
  std::optional<std::string> refused;
};
HeldListing hold_listed_folder(const std::string& path) {
  auto held = files::open_folder(path);
  if (held) return {std::move(*held), std::nullopt};
  if (held.error() == errno_text(ENOTDIR)) {
    // A file at the path itself is a folder that cannot be read.
    auto item = find_item(path, files::AtEnd::Follow);
    if (item && item->followed) return {std::nullopt, held.error()};
    return {};
  }
  if (names_nothing(held.error()) || held.error() == errno_text(EACCES)) return {};
  return {std::nullopt, held.error()};
}

// An entry of a folder being listed, judged from the folder's descriptor:
// its state (links followed, but only where the resolver's rule follows
// them, so another user's link in a shared folder reads as an entry whose
// state cannot be read) and, for a folder, where it is to be entered from.
struct EntryState {
  std::optional<struct stat> st;
  std::shared_ptr<process::UniqueFd> holder;  // the folder that holds what a link led to
  std::string name;                           // its name there
};
EntryState entry_state(const files::HeldFolder& folder, const std::string& name) {
  auto own = stat_entry(folder.fd.get(), name, false);
  if (!own || !S_ISLNK(own->st_mode)) return {own, nullptr, name};
  auto place = files::find_place_in(folder, name, files::AtEnd::Follow);
  if (!place && place.error() == errno_text(EISDIR)) {
    // A link to "/" or to a ".." leads to a folder the walk enters.
    auto reached = files::open_folder_in(folder, name);
    struct stat st {};
    if (!reached || ::fstat(reached->fd.get(), &st) != 0) return {std::nullopt, nullptr, name};
    return {st, std::make_shared<process::UniqueFd>(std::move(reached->fd)), "."};
  }
  if (!place) return {std::nullopt, nullptr, name};
  auto st = stat_entry(place->folder.get(), place->name, false);
  return {st, std::make_shared<process::UniqueFd>(std::move(place->folder)), std::move(place->name)};
}

// A second descriptor of the folder at `fd`, held as the walks hold one.
files::HeldFolder held_copy(int fd, const fs::path& path) {
  return files::HeldFolder{process::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), path};
}

}  // namespace

Result<std::vector<FsEntry>> fs_list_dir(const std::string& path) {
  // A text that names nothing lists as a missing folder does.
  if (!paths::usable(path)) return std::vector<FsEntry>{};
  const fs::path dir(path);
  auto held = hold_listed_folder(path);
  if (held.refused) return fail("Cannot read directory: {}", *held.refused);
  if (!held.folder) return std::vector<FsEntry>{};
  DirReader reader(held.folder->fd.get());
  if (!reader.ok()) return fail("Cannot read directory: {}", errno_text(reader.error()));
  // Each entry judged from the folder's descriptor: no path is resolved
  // again, whatever its length or the folder's size.
  std::vector<FsEntry> entries;
  std::string name;
  const auto holder = held_copy(held.folder->fd.get(), held.folder->path);
  while (const dirent* d = reader.next()) {
    name = d->d_name;
    if (name.starts_with('.')) continue;
    entries.push_back(make_entry(dir, name, entry_state(holder, name).st));
  }
  sort_entries(entries, /*folders_first=*/true);
  return entries;
}

std::vector<FsEntry> fs_search(const std::string& root, const std::string& query) {
  std::vector<FsEntry> found;
  if (!paths::usable(root)) return found;
  auto held = files::open_folder(root);
  if (!held) return found;
  struct stat root_stat {};
  if (::fstat(held->fd.get(), &root_stat) != 0) return found;
  const std::string needle = lower_case(query);
  // Folders are known by device and inode, so a link back to a folder of the
  // walk (or any folder reached twice) is entered once only.
  std::set<std::pair<dev_t, ino_t>> visited{{root_stat.st_dev, root_stat.st_ino}};
  // Each folder still to visit by its parent's descriptor and its name, so
  // no path is resolved again: a parent stays open only while a folder of
  // it waits on the stack.
  struct Pending {
    std::shared_ptr<process::UniqueFd> parent;
    std::string name;  // "." for the root
    fs::path path;
    std::pair<dev_t, ino_t> id;
  };
  auto root_fd = std::make_shared<process::UniqueFd>(::fcntl(held->fd.get(), F_DUPFD_CLOEXEC, 0));
  std::vector<Pending> stack{{root_fd, ".", fs::path(root), {root_stat.st_dev, root_stat.st_ino}}};
  std::string name;
  while (!stack.empty() && found.size() < kSearchLimit) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    // Never through a link: what a link led to was found when it was listed.
    auto dir = std::make_shared<process::UniqueFd>(
        ::openat(next.parent->get(), next.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    next.parent.reset();
    struct stat now {};
    // Passed over when it cannot be opened, or another folder has its name now.
    if (!*dir || ::fstat(dir->get(), &now) != 0 || std::pair(now.st_dev, now.st_ino) != next.id) continue;
    DirReader reader(dir->get());
    if (!reader.ok()) continue;
    const auto holder = held_copy(dir->get(), next.path);
    while (const dirent* d = reader.next()) {
      name = d->d_name;
      if (name.starts_with('.')) continue;
      // A link is followed only where the resolver's rule follows it: another
      // user's link in a shared folder is found by its name, never entered.
      auto state = entry_state(holder, name);
      const auto& st = state.st;
      FsEntry entry = make_entry(next.path, name, st);
      if (entry.is_dir && is_skipped_folder(entry.name)) continue;
      const bool enter = entry.is_dir && visited.emplace(st->st_dev, st->st_ino).second;
      if (lower_case(entry.name).find(needle) != std::string::npos) {
        found.push_back(std::move(entry));
        if (found.size() >= kSearchLimit) break;
      }
      if (enter)
        stack.push_back({state.holder ? state.holder : dir, state.name, next.path / name, {st->st_dev, st->st_ino}});
    }
  }
  sort_entries(found, /*folders_first=*/false);
  return found;
}

Result<std::vector<std::string>> list_project_folders(const std::string& workspace_dir) {
  std::vector<std::string> names;
  if (workspace_dir.empty() || !paths::usable(workspace_dir)) return names;
  auto held = hold_listed_folder(workspace_dir);
  if (held.refused) return fail("Failed to read workspace dir: {}", *held.refused);
  if (!held.folder) return names;
  DirReader reader(held.folder->fd.get());
  if (!reader.ok()) return fail("Failed to read workspace dir: {}", errno_text(reader.error()));
  while (const dirent* d = reader.next()) {
    std::string_view name = d->d_name;
    if (name.starts_with('.') || !utf8::is_valid_utf8(name)) continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      auto st = stat_entry(reader.fd(), std::string(name), false);
      if (!st) continue;
      is_dir = S_ISDIR(st->st_mode);
    }
    if (is_dir) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string business_profile_text(std::string_view project_name) {
  std::string text = "# ";
  text += project_name;
  text +=
      " Business Profile\n"
      "\n"
      "This file is automatically injected into every AI conversation so your assistant always knows what "
      "you're working on.\n"
      "\n"
      "## About My Business\n"
      "\n"
      "- \n"
      "\n"
      "## Goals\n"
      "\n"
      "- \n"
      "\n"
      "## Key Details\n"
      "\n"
      "- \n";
  return text;
}

Result<std::string> scaffold_project(const std::string& workspace_dir, const std::string& project_name) {
  if (workspace_dir.empty() || project_name.empty()) return fail("workspace_dir and project_name are required");
  if (!paths::usable(workspace_dir) || !paths::usable(project_name))
    return fail("Failed to create notes: {}", paths::kHoldsNul);
  const fs::path project = fs::path(workspace_dir) / project_name;
  // The project folder found (and made) once and held; what is made in it
  // goes through that descriptor.
  auto held = files::open_folder(project.native(), files::OnTheWay::Make);
  if (!held) return fail("Failed to create notes: {}", held.error());
  const int folder = held->fd.get();
  for (const char* sub : {"notes", "docs", "data"}) {
    if (::mkdirat(folder, sub, files::kMadeFolderMode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // One that is there already is fine (the user's own link to a folder too).
    if (err == EEXIST && ::fstatat(folder, sub, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail("Failed to create {}: {}", sub, errno_text(err == EEXIST ? ENOTDIR : err));
  }
  // Anything already there, even a dangling link, is the user's and stays;
  // the new file never follows a link.
  const std::string profile = "business-profile.md";
  struct stat st {};
  if (::fstatat(folder, profile.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (auto w = files::write_new_file_at(folder, profile, business_profile_text(project_name), 0666); !w)
      return fail("Failed to write business-profile.md: {}", w.error());
  }
  return path_text(project);
}

}  // namespace korv::file_browser
