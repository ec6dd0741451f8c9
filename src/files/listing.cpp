#include "files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <array>
#include <set>
#include <utility>

#include "app/utf8_text.hpp"
#include "core/caller_path.hpp"
#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"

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

// An open folder listing, closed on scope exit.
class DirReader {
 public:
  explicit DirReader(const fs::path& dir) : dir_(::opendir(dir.c_str())), error_(dir_ ? 0 : errno) {}
  ~DirReader() {
    if (dir_) ::closedir(dir_);
  }
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  bool ok() const { return dir_ != nullptr; }
  int error() const { return error_; }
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
  DIR* dir_;
  int error_;
};

}  // namespace

Result<std::vector<FsEntry>> fs_list_dir(const std::string& path) {
  // A text that names nothing lists as a missing folder does.
  if (!paths::usable(path)) return std::vector<FsEntry>{};
  const fs::path dir(path);
  if (!stat_follow(dir)) return std::vector<FsEntry>{};
  DirReader reader(dir);
  if (!reader.ok()) return fail("Cannot read directory: {}", errno_text(reader.error()));
  std::vector<FsEntry> entries;
  while (const dirent* d = reader.next()) {
    std::string_view name = d->d_name;
    if (name.starts_with('.')) continue;
    entries.push_back(make_entry(dir, name, stat_follow(dir / std::string(name))));
  }
  sort_entries(entries, /*folders_first=*/true);
  return entries;
}

std::vector<FsEntry> fs_search(const std::string& root, const std::string& query) {
  std::vector<FsEntry> found;
  if (!paths::usable(root)) return found;
  auto root_stat = stat_follow(root);
  if (!root_stat || !S_ISDIR(root_stat->st_mode)) return found;
  const std::string needle = lower_case(query);
  // Folders are known by device and inode, so a link back to a folder of the
  // walk (or any folder reached twice) is entered once only.
  std::set<std::pair<dev_t, ino_t>> visited{{root_stat->st_dev, root_stat->st_ino}};
  std::vector<fs::path> stack{fs::path(root)};
  while (!stack.empty() && found.size() < kSearchLimit) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    DirReader reader(dir);
    if (!reader.ok()) continue;
    while (const dirent* d = reader.next()) {
      std::string_view name = d->d_name;
      if (name.starts_with('.')) continue;
      auto st = stat_follow(dir / std::string(name));
      FsEntry entry = make_entry(dir, name, st);
      if (entry.is_dir && is_skipped_folder(entry.name)) continue;
      const bool enter = entry.is_dir && visited.emplace(st->st_dev, st->st_ino).second;
      fs::path sub = enter ? dir / std::string(name) : fs::path();
      if (lower_case(entry.name).find(needle) != std::string::npos) {
        found.push_back(std::move(entry));
        if (found.size() >= kSearchLimit) break;
      }
      if (enter) stack.push_back(std::move(sub));
    }
  }
  sort_entries(found, /*folders_first=*/false);
  return found;
}

Result<std::vector<std::string>> list_project_folders(const std::string& workspace_dir) {
  std::vector<std::string> names;
  if (workspace_dir.empty() || !paths::usable(workspace_dir)) return names;
  const fs::path dir(workspace_dir);
  if (!stat_follow(dir)) return names;
  DirReader reader(dir);
  if (!reader.ok()) return fail("Failed to read workspace dir: {}", errno_text(reader.error()));
  while (const dirent* d = reader.next()) {
    std::string_view name = d->d_name;
    if (name.starts_with('.') || !app::is_valid_utf8(name)) continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      auto st = stat_self(dir / std::string(name));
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
