#include "data/made_items.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "core/dir_cursor.hpp"
#include "core/process/unique_fd.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;
using save_record::Kind;

constexpr const char* kAnotherItem = "it is not the item that a save cut short made there";
constexpr const char* kNotNoted = "a save cut short was making it, but had not noted it as its own yet";

void say_left(const fs::path& path, const char* why) {
  std::fprintf(stderr, "[Files] %s was left as it is: %s\n", path.c_str(), why);
}

std::string identity_of(const struct stat& st) { return identity_text(st.st_dev, st.st_ino); }

using Key = std::pair<std::string, std::string>;  // folder number, name

// An identity as a record writes it: the device and inode fields from `at`.
std::string noted_identity(const save_record::Entry& e, std::size_t at) {
  return e.fields[at] + ":" + e.fields[at + 1];
}

// The identities each name was made with.
std::map<Key, std::set<std::string>> names_made(const std::vector<save_record::Entry>& entries) {
  std::map<Key, std::set<std::string>> named;
  for (const auto& e : entries)
    if (e.kind == Kind::Made) named[{e.fields[0], e.fields[1]}].insert(noted_identity(e, 2));
  return named;
}

bool plain_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// A folder that no one but this user may change entries of: whatever is in
// it was put there by this user's own programs.
bool only_ours_can_write(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Everything below the cursor's folder that the save made (or that only
// this user could have put in a folder it made), folders emptied first;
// the rest stays where it is, named. Walked by descriptors, so depth does
// not matter.
using Left = std::function<void(const fs::path&)>;

void empty_made_folder(files::DirCursor& c, const fs::path& shown, const std::set<std::string>& inside,
                       const Left& left) {
  struct Level {
    fs::path shown;
    std::vector<std::string> folders;  // ours, still to empty and remove
  };
  std::vector<Level> todo;
  auto clear = [&](Level& level) {
    auto names = files::list_folder(c.fd());
    if (!names) return;
    const bool private_folder = only_ours_can_write(c.fd());
    for (const auto& name : *names) {
      struct stat st {};
      if (::fstatat(c.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool ours = private_folder || inside.contains(identity_of(st));
      if (S_ISDIR(st.st_mode)) {
        if (ours) level.folders.push_back(name);
        else if (::unlinkat(c.fd(), name.c_str(), AT_REMOVEDIR) != 0) left(level.shown / name);
      } else if (!ours) {
        left(level.shown / name);
      } else {
        ::unlinkat(c.fd(), name.c_str(), 0);
      }
    }
  };
  todo.push_back({shown, {}});
  clear(todo.back());
  const std::size_t base = c.depth();
  while (!todo.empty()) {
    if (!todo.back().folders.empty()) {
      const std::string name = std::move(todo.back().folders.back());
      todo.back().folders.pop_back();
      struct stat seen {};
      if (::fstatat(c.fd(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || c.enter(name, false) != 0) continue;
      if (c.dev() != seen.st_dev || c.ino() != seen.st_ino) {  // swapped meanwhile
        if (c.leave() != 0) return;
        left(todo.back().shown / name);
        continue;
      }
      todo.push_back({todo.back().shown / name, {}});
      clear(todo.back());
      continue;
    }
    todo.pop_back();
    if (c.depth() == base) break;
    const std::string name = c.name(c.depth());
    if (c.leave() != 0) return;
    ::unlinkat(c.fd(), name.c_str(), AT_REMOVEDIR);  // stays where something was left in it
  }
}

// A file (or a moved link) the save made: still that very item, and for a
// file one that no writer holds (a temporary's writer holds it until its
// rename).
void remove_made_file(int dir, const fs::path& shown, const std::string& name, const std::set<std::string>* ids) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!ids) return say_left(shown, kNotNoted);
  if (!ids->contains(identity_of(st)) || (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)))
    return say_left(shown, kAnotherItem);
  if (S_ISLNK(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat held {};
  if (!fd || ::fstat(fd.get(), &held) != 0 || identity_of(held) != identity_of(st)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || identity_of(now) != identity_of(st)) return;
  ::unlinkat(dir, name.c_str(), 0);
}

// A folder the save made: still that very folder, emptied of what the save
// made in it and removed once empty. One it named but had not noted goes
// only when empty.
void remove_made_tree(int dir, const fs::path& shown, const std::string& name, const std::set<std::string>* ids,
                      const std::set<std::string>& inside) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!ids) {
    if (S_ISDIR(st.st_mode) && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return;
    return say_left(shown, kNotNoted);
  }
  if (!S_ISDIR(st.st_mode) || !ids->contains(identity_of(st))) return say_left(shown, kAnotherItem);
  auto cursor = files::DirCursor::open_at(dir, name, false);
  if (!cursor) return;
  if (identity_text(cursor->dev(), cursor->ino()) != identity_of(st)) return say_left(shown, kAnotherItem);
  empty_made_folder(*cursor, shown, inside, [](const fs::path& path) { say_left(path, kAnotherItem); });
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(now) == identity_of(st))
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// A chain of folders made for a file, from its first (`name` in `dir`): each
// holds only the next, down to the last. Removed from the last up while each
// is empty; a folder holding anything else ends it, and only empty folders
// go. The first goes only while it is the folder made (`ids`, when noted).
void remove_chain_if_empty(int dir, const std::string& name, const std::set<std::string>* ids) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  if (ids && !ids->contains(identity_of(st))) return;
  auto cursor = files::DirCursor::open_at(dir, name, false);
  if (!cursor || identity_text(cursor->dev(), cursor->ino()) != identity_of(st)) return;
  for (;;) {
    auto names = files::list_folder(cursor->fd());
    if (!names || names->size() != 1 || cursor->enter(names->front(), false) != 0) break;
  }
  while (cursor->depth() > 0) {
    const std::string below = cursor->name(cursor->depth());
    if (cursor->leave() != 0 || ::unlinkat(cursor->fd(), below.c_str(), AT_REMOVEDIR) != 0) return;
  }
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(now) == identity_of(st))
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// The place of the last entry whose owner's commit took place: what the
// save made before it is the owner's.
std::size_t kept_before(const std::vector<save_record::Entry>& entries, RecordFolders& folders) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.kind != Kind::KeptOnceReplaced || !plain_name(e.fields[1])) continue;
    const int dir = folders.fd(e.fields[0]);
    struct stat st {};
    const bool there = dir >= 0 && ::fstatat(dir, e.fields[1].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const std::string before = e.fields[2].empty() ? "" : noted_identity(e, 2);
    // A folder that is another one now may hold the commit: kept.
    if (dir < 0 || (there ? identity_of(st) != before : !before.empty())) kept = i;
  }
  return kept;
}

}  // namespace

void empty_made_folder(int folder_fd, const fs::path& shown, const std::set<std::string>& made, const Left& left) {
  auto cursor = files::DirCursor::open_at(folder_fd, ".", false);
  if (cursor) empty_made_folder(*cursor, shown, made, left);
}

void remove_made_folders_if_empty(const std::vector<save_record::Entry>& entries, RecordFolders& folders) {
  const auto named = names_made(entries);
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    if (e->kind != Kind::FoldersIfEmpty || !plain_name(e->fields[1])) continue;
    const int dir = folders.fd(e->fields[0]);
    if (dir < 0) continue;
    const auto found = named.find({e->fields[0], e->fields[1]});
    remove_chain_if_empty(dir, e->fields[1], found == named.end() ? nullptr : &found->second);
  }
}

void remove_made(const std::vector<save_record::Entry>& entries, RecordFolders& folders,
                 const std::optional<std::pair<std::string, std::string>>& kept) {
  std::set<Key> not_made;
  if (kept) not_made.insert(*kept);
  const auto named = names_made(entries);
  std::set<std::string> inside;  // what was made inside folders the save made
  for (const auto& e : entries) {
    if (e.kind == Kind::NotMade) not_made.emplace(e.fields[0], e.fields[1]);
    if (e.kind == Kind::MadeInside) inside.insert(noted_identity(e, 0));
  }
  for (std::size_t i = kept_before(entries, folders); i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.kind != Kind::File && e.kind != Kind::Tree) continue;
    const Key key{e.fields[0], e.fields[1]};
    if (not_made.contains(key) || !plain_name(key.second)) continue;
    const int dir = folders.fd(key.first);
    if (dir < 0) continue;
    const auto found = named.find(key);
    const std::set<std::string>* ids = found == named.end() ? nullptr : &found->second;
    const fs::path shown = folders.path(key.first) / key.second;
    if (e.kind == Kind::File) remove_made_file(dir, shown, key.second, ids);
    else remove_made_tree(dir, shown, key.second, ids, inside);
  }
}

}  // namespace korv::data
