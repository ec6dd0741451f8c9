#include "data/folder_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/caller_place.hpp"
#include "core/dir_cursor.hpp"
#include "core/file_copy.hpp"
#include "core/files.hpp"
#include "core/surrounding_places.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "data/write_temporaries.hpp"

namespace korv::data {
namespace {

using Inode = std::pair<dev_t, ino_t>;

struct CopyRun {
  bool dev_backup_rules = false;
  // Files are created as new ones with their data only, so holes stay holes
  // and a name that appeared meanwhile is never replaced.
  bool new_files = false;
  // Source folders on the current descent: a link to one of them is a loop.
  std::vector<Inode> open_sources;
  // Every target folder this copy made or entered: never copied from.
  std::set<Inode> targets;
  // Told of each item made in a held target.
  files::MadeItem made;
};

bool skipped_for_dev_backup(std::string_view name) {
  if (!utf8::is_valid_utf8(name)) return false;
  return name == "dev-backup" || name.ends_with(".tmp") || name.ends_with(".lock") || is_write_temporary(name);
}

std::optional<Inode> inode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Inode{st.st_dev, st.st_ino};
}

// The names of a folder's entries, in the order the system lists them.
// Errors: "readdir {}: {}" when the folder cannot be opened, the system's
// text alone when an entry cannot be read.
Result<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail("readdir {}: {}", dir.string(), errno_text(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(errno_text(err));
      return names;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

Status copy_one_file(const CopyRun& run, const std::filesystem::path& from, const std::filesystem::path& to) {
  if (run.new_files) {
    if (auto copied = files::copy_to_new_file(from, to); !copied)
      return fail("copy {} → {}: {}", from.string(), to.string(), errno_text(copied.error()));
    return {};
  }
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail("copy {} → {}: {}", from.string(), to.string(), ec.message());
  return {};
}

// The link as it is: used where following it would copy a folder into itself.
Status copy_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(from, ec);
  if (!ec) {
    std::filesystem::remove(to, ec);
    ec.clear();
    std::filesystem::create_symlink(target, to, ec);
  }
  if (ec) return fail("copy {} → {}: {}", from.string(), to.string(), ec.message());
  return {};
}

// What an entry of the source is to a copy: links followed, as everywhere in
// these copies; a folder already being copied higher up (a loop) and the
// copy itself inside its own source are told apart.
enum class EntryKind { Uncopyable, File, OwnCopy, Loop, Folder };
struct SourceEntry {
  EntryKind kind;
  struct stat st {};
  std::string_view what;  // for Uncopyable: "a named pipe" and the like
};
SourceEntry look_at(const CopyRun& run, const std::filesystem::path& from) {
  SourceEntry e{EntryKind::File};
  const bool found = ::stat(from.c_str(), &e.st) == 0;
  if (auto kind = found ? files::uncopyable_kind(e.st.st_mode) : std::nullopt) return {EntryKind::Uncopyable, e.st, *kind};
  if (!found || !S_ISDIR(e.st.st_mode)) return e;
  const Inode node{e.st.st_dev, e.st.st_ino};
  if (run.targets.contains(node)) e.kind = EntryKind::OwnCopy;
  else if (std::find(run.open_sources.begin(), run.open_sources.end(), node) != run.open_sources.end())
    e.kind = EntryKind::Loop;
  else
    e.kind = EntryKind::Folder;
  return e;
}

Status copy_tree(CopyRun& run, const std::filesystem::path& source, const std::filesystem::path& target) {
  if (auto made = files::create_dirs(target); !made) return fail("mkdir {}: {}", target.string(), made.error());
  if (auto made = inode_of(target)) run.targets.insert(*made);
  auto names = list_names(source);
  if (!names) return fail(std::move(names.error()));
  auto here = inode_of(source);
  if (here) run.open_sources.push_back(*here);
  Status result;
  for (const auto& name : *names) {
    if (run.dev_backup_rules && skipped_for_dev_backup(name)) continue;
    auto from = source / name;
    auto to = target / name;
    const auto entry = look_at(run, from);
    switch (entry.kind) {
      case EntryKind::Uncopyable: result = fail("{} is {}, which cannot be copied", from.string(), entry.what); break;
      case EntryKind::File: result = copy_one_file(run, from, to); break;
      case EntryKind::OwnCopy: continue;  // our own copy, inside the source
      case EntryKind::Loop: result = copy_link(from, to); break;
      case EntryKind::Folder: result = copy_tree(run, from, to); break;
    }
    if (!result) break;
  }
  if (here) run.open_sources.pop_back();
  return result;
}

// copy_tree for a target held by the cursor `to`, at the folder `shown`.
Status copy_tree_at(CopyRun& run, const std::filesystem::path& source, files::DirCursor& to,
                    const std::filesystem::path& shown) {
  run.targets.insert({to.dev(), to.ino()});
  auto names = list_names(source);
  if (!names) return fail(std::move(names.error()));
  auto here = inode_of(source);
  if (here) run.open_sources.push_back(*here);
  Status result;
  for (const auto& name : *names) {
    const auto from = source / name;
    const auto shown_to = shown / name;
    const auto entry = look_at(run, from);
    const struct stat& st = entry.st;
    if (entry.kind == EntryKind::Uncopyable) {
      result = fail("{} is {}, which cannot be copied", from.string(), entry.what);
    } else if (entry.kind == EntryKind::File) {
      if (auto copied = files::copy_to_new_file_at(from, to.fd(), name, run.made); !copied)
        result = fail("copy {} → {}: {}", from.string(), shown_to.string(), errno_text(copied.error()));
    } else if (entry.kind == EntryKind::OwnCopy) {
      continue;  // our own copy, inside the source
    } else if (entry.kind == EntryKind::Loop) {
      std::error_code ec;
      auto link = std::filesystem::read_symlink(from, ec);
      if (ec || ::symlinkat(link.c_str(), to.fd(), name.c_str()) != 0)
        result = fail("copy {} → {}: {}", from.string(), shown_to.string(), ec ? ec.message() : errno_text(errno));
      else if (run.made) {
        process::UniqueFd link(::openat(to.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (struct stat made {}; link && ::fstat(link.get(), &made) == 0) run.made(link.get(), made);
      }
    } else if (::mkdirat(to.fd(), name.c_str(), 0700) != 0) {
      result = fail("mkdir {}: {}", shown_to.string(), errno_text(errno));
    } else if (int e = to.enter(name, false)) {
      result = fail("mkdir {}: {}", shown_to.string(), errno_text(e));
    } else {
      if (struct stat made {}; run.made && ::fstat(to.fd(), &made) == 0) run.made(to.fd(), made);
      result = copy_tree_at(run, from, to, shown_to);
      if (result && ::fchmod(to.fd(), st.st_mode & 0777) != 0)
        result = fail("mkdir {}: {}", shown_to.string(), errno_text(errno));
      if (int e = to.leave(); e != 0 && result) result = fail("mkdir {}: {}", shown_to.string(), errno_text(e));
    }
    if (!result) break;
  }
  if (here) run.open_sources.pop_back();
  return result;
}

bool is_real_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target) {
  CopyRun run;
  return copy_tree(run, source, target);
}

Status copy_dir_into_new_folder(const std::filesystem::path& source, int target_fd, const std::filesystem::path& target,
                                const files::MadeItem& made) {
  auto root = files::DirCursor::open_at(target_fd, ".", false);
  if (!root) return fail("mkdir {}: {}", target.string(), errno_text(root.error()));
  CopyRun run{.new_files = true, .made = made};
  if (auto copied = copy_tree_at(run, source, *root, target); !copied) return copied;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail("readdir {}: {}", source.string(), errno_text(errno));
  if (::fchmod(root->fd(), st.st_mode & 0777) != 0) return fail("mkdir {}: {}", target.string(), errno_text(errno));
  return {};
}

Status copy_dir_recursive_dev_backup(const std::filesystem::path& source, const std::filesystem::path& target) {
  CopyRun run{.dev_backup_rules = true};
  return copy_tree(run, source, target);
}

std::optional<std::filesystem::path> appdata_korv_dir() {
  auto appdata = places::named_place("APPDATA");
  if (!appdata) return std::nullopt;
  return *appdata / ".korv";
}

void remove_dir_contents_except_dev_backup(const std::filesystem::path& dir) {
  // Found on the resolver's walk and emptied through its descriptor, so that
  // a folder swapped on the way for another user's link is never emptied.
  auto held = files::open_folder(dir.native());
  if (!held) return;
  auto readable = files::reopen_folder(held->fd.get());
  if (!readable) return;
  auto names = files::list_folder(readable->get());
  if (!names) return;
  for (const auto& name : *names) {
    if (name != "dev-backup") (void)files::remove_tree_at(readable->get(), name);
  }
}

void best_effort_remove_dir(const std::filesystem::path& dir) {
  if (!is_real_dir(dir)) {
    // A link (or a file) goes as it is; its target stays untouched.
    ::unlink(dir.c_str());
    return;
  }
  if (auto names = list_names(dir)) {
    for (const auto& name : *names) {
      auto path = dir / name;
      if (is_real_dir(path)) {
        best_effort_remove_dir(path);
      } else {
        ::unlink(path.c_str());
      }
    }
  }
  ::rmdir(dir.c_str());
}

}  // namespace korv::data
