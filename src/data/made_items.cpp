#include "data/made_items.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/dir_cursor.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/utf8_text.hpp"
#include "core/sys_error.hpp"
#include "data/item_lifetime.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;
using save_record::Kind;

constexpr const char* kAnotherItem = "it is not the item that a save cut short made there";
constexpr const char* kNotNoted = "a save cut short was making it, but had not noted it as its own yet";
constexpr const char* kUnmarked =
    "a save cut short made a folder there, but this file system keeps no birth time or generation to tell it from "
    "another folder given its inode since, and it holds items that save did not note";
constexpr const char* kUnmarkedRecord =
    "a save cut short made a folder there, but its record, written by an earlier release, notes no birth time or "
    "generation to tell it from another folder given its inode since, and it holds items that save did not note";

void say_left(const fs::path& path, const char* why) {
  std::fprintf(stderr, "[Files] %s was left as it is: %s\n", path.c_str(), why);
}

std::string identity_of(const struct stat& st) { return identity_text(st.st_dev, st.st_ino); }

using Key = std::pair<std::string, std::string>;  // folder number, name

// An identity as a record writes it: the device and inode fields from `at`.
std::string noted_identity(const save_record::Entry& e, std::size_t at) {
  return e.fields[at] + ":" + e.fields[at + 1];
}

// The identities an item was noted with, each with its lifetime.
struct Noted {
  std::string identity;
  Lifetime life;
};
using NotedItems = std::vector<Noted>;

// Whether an item is one noted: the very item (its device, inode and every
// mark of its lifetime), or one known only by device and inode (its file
// system keeps no lifetime, or its record was written before lifetimes were
// noted), or another.
enum class Match { Another, Same, SameUnmarked };

template <typename LifeNow>
Match match_noted(const NotedItems& noted, const struct stat& st, LifeNow life_now) {
  bool unmarked = false;
  std::optional<Lifetime> now;
  for (const auto& n : noted) {
    if (n.identity != identity_of(st)) continue;
    if (!n.life.known()) {
      unmarked = true;
      continue;
    }
    if (!now) now = life_now();
    if (same_life(n.life, *now)) return Match::Same;
  }
  return unmarked ? Match::SameUnmarked : Match::Another;
}

Match match_at(const NotedItems& noted, int dir, const std::string& name, const struct stat& st) {
  return match_noted(noted, st, [&] { return lifetime_at(dir, name, st); });
}

// The identities each name was made with.
std::map<Key, NotedItems> names_made(const std::vector<save_record::Entry>& entries) {
  std::map<Key, NotedItems> named;
  for (const auto& e : entries)
    if (e.kind == Kind::Made)
      named[{e.fields[0], e.fields[1]}].push_back({noted_identity(e, 2), save_record::noted_lifetime(e)});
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

// A name of the form the saves give their temporaries: ".{name}.XXXXXX",
// or ".korv-save-XXXXXX" where the file's name is too long for that; or the
// form of a move's copy, ".korv-move-" and twelve letters or digits.
bool has_temporary_form(std::string_view name) {
  constexpr std::size_t unique = files::kTempUniqueLength;
  auto letters_or_digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  };
  if (name.starts_with(files::kMoveCopyPrefix)) {
    return name.size() == files::kMoveCopyPrefix.size() + files::kMoveCopyUniqueLength &&
           letters_or_digits(name.substr(files::kMoveCopyPrefix.size()));
  }
  if (name.starts_with(files::kLongNameTempPrefix)) {
    return name.size() == files::kLongNameTempPrefix.size() + unique && letters_or_digits(name.substr(name.size() - unique));
  }
  return name.size() > 2 + unique && files::is_atomic_temp_name(name, name.substr(1, name.size() - 2 - unique));
}

// A temporary that only a save of ours can have left: a file of ours of
// the temporaries' form, with no other name, in a folder no one else may
// write (a write of a file inside the folder the save made, cut at its
// rename).
bool temporary_of_ours(int dir, const std::string& name, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && only_ours_can_write(dir) &&
         has_temporary_form(name);
}

// A file a save named but had not noted yet (killed between making it and
// noting it) that can only be that save's: an empty temporary of ours.
bool empty_temporary_of_ours(int dir, const std::string& name, const struct stat& st) {
  return st.st_size == 0 && temporary_of_ours(dir, name, st);
}

// Whether an item inside a folder the save made is one it made there.
using IsOurs = std::function<bool(int dir, const std::string& name, const struct stat& st)>;
using Left = std::function<void(const fs::path&)>;

// Goes through everything below the cursor's folder that the save made (or,
// where `trust_private`, that only this user could have put in a folder it
// made): removed, folders emptied first, the rest left where it is and told
// to `left`. When `dry`, nothing is removed: the answer says whether all of
// it is the save's. Walked by descriptors, so depth does not matter.
bool walk_made_folder(files::DirCursor& c, const fs::path& shown, const IsOurs& is_ours, bool trust_private,
                      bool dry, const Left& left) {
  struct Level {
    fs::path shown;
    std::vector<std::string> folders;  // ours, still to go through
  };
  bool all_ours = true;
  std::vector<Level> todo;
  auto clear = [&](Level& level) {
    auto names = files::list_folder(c.fd());
    if (!names) {
      all_ours = false;
      return;
    }
    const bool private_folder = trust_private && only_ours_can_write(c.fd());
    for (const auto& name : *names) {
      struct stat st {};
      if (::fstatat(c.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool ours = private_folder || is_ours(c.fd(), name, st);
      if (dry) {
        if (!ours) {
          all_ours = false;
          return;
        }
        if (S_ISDIR(st.st_mode)) level.folders.push_back(name);
        continue;
      }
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
    if (dry && !all_ours) {
      while (c.depth() > base)
        if (c.leave() != 0) break;
      return false;
    }
    if (!todo.back().folders.empty()) {
      const std::string name = std::move(todo.back().folders.back());
      todo.back().folders.pop_back();
      struct stat seen {};
      if (::fstatat(c.fd(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || c.enter(name, false) != 0) {
        if (dry) all_ours = false;
        continue;
      }
      if (c.dev() != seen.st_dev || c.ino() != seen.st_ino) {  // swapped meanwhile
        if (c.leave() != 0) return false;
        if (dry) all_ours = false;
        else left(todo.back().shown / name);
        continue;
      }
      todo.push_back({todo.back().shown / name, {}});
      clear(todo.back());
      continue;
    }
    todo.pop_back();
    if (c.depth() == base) break;
    const std::string name = c.name(c.depth());
    if (c.leave() != 0) return false;
    if (!dry) ::unlinkat(c.fd(), name.c_str(), AT_REMOVEDIR);  // stays where something was left in it
  }
  return all_ours;
}

// A file found still to be the one a save made, removed once no writer holds
// it (a temporary's writer holds it until its rename), and only while its
// name still names it.
void remove_unheld_file(int dir, const std::string& name, const struct stat& st) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat held {};
  if (!fd || ::fstat(fd.get(), &held) != 0 || identity_of(held) != identity_of(st)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || identity_of(now) != identity_of(st)) return;
  ::unlinkat(dir, name.c_str(), 0);
}

// A file (or a moved link) the save made: still that very item, and for a
// file one that no writer holds. One it named but had not noted goes only
// where it can be nothing but that save's: an empty temporary of ours.
void remove_made_file(int dir, const fs::path& shown, const std::string& name, const NotedItems* noted) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!noted) {
    if (empty_temporary_of_ours(dir, name, st)) return remove_unheld_file(dir, name, st);
    return say_left(shown, kNotNoted);
  }
  if ((!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) || match_at(*noted, dir, name, st) == Match::Another)
    return say_left(shown, kAnotherItem);
  if (S_ISLNK(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  remove_unheld_file(dir, name, st);
}

// A folder the save made: still that very folder, emptied of what the save
// made in it and removed once empty. One it named but had not noted goes
// only when empty. One known by device and inode alone goes only while it
// holds nothing but what the save noted.
void remove_made_tree(int dir, const fs::path& shown, const std::string& name, const NotedItems* noted,
                      const IsOurs& inside) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!noted) {
    if (S_ISDIR(st.st_mode) && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return;
    return say_left(shown, kNotNoted);
  }
  if (!S_ISDIR(st.st_mode)) return say_left(shown, kAnotherItem);
  const Match found = match_at(*noted, dir, name, st);
  if (found == Match::Another) return say_left(shown, kAnotherItem);
  auto cursor = files::DirCursor::open_at(dir, name, false);
  if (!cursor) return;
  // Judged again on the folder held.
  struct stat held {};
  if (::fstat(cursor->fd(), &held) != 0 || identity_of(held) != identity_of(st) ||
      match_noted(*noted, held, [&] { return lifetime_of(cursor->fd(), held); }) != found)
    return say_left(shown, kAnotherItem);
  auto left = [](const fs::path& path) { say_left(path, kAnotherItem); };
  if (found == Match::Same) {
    walk_made_folder(*cursor, shown, inside, true, false, left);
  } else {
    // Known by device and inode alone, it goes only while it holds what the
    // save noted, and the temporaries only a save of ours leaves.
    const IsOurs noted_or_temporary = [&](int d, const std::string& n, const struct stat& s) {
      return inside(d, n, s) || temporary_of_ours(d, n, s);
    };
    if (!walk_made_folder(*cursor, shown, noted_or_temporary, false, true, left))
      // Where the folder has a lifetime now, it was the record that noted none.
      return say_left(shown, lifetime_of(cursor->fd(), held).known() ? kUnmarkedRecord : kUnmarked);
    walk_made_folder(*cursor, shown, noted_or_temporary, false, false, left);
  }
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(now) == identity_of(st))
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// A chain of folders made for a file, from its first (`name` in `dir`): each
// holds only the next, down to the last. Removed from the last up while each
// is empty; a folder holding anything else ends it, and only empty folders
// go. The first goes only while it is the folder made (`noted`, when noted).
void remove_chain_if_empty(int dir, const std::string& name, const NotedItems* noted) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  if (noted && match_at(*noted, dir, name, st) == Match::Another) return;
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
    const bool same_as_before =
        there && !before.empty() && match_at({{before, save_record::noted_lifetime(e)}}, dir, e.fields[1], st) != Match::Another;
    // A folder that is another one now may hold the commit: kept.
    if (dir < 0 || (there ? !same_as_before : !before.empty())) kept = i;
  }
  return kept;
}

}  // namespace

void empty_made_folder(int folder_fd, const fs::path& shown, const std::set<std::string>& made, const Left& left) {
  auto cursor = files::DirCursor::open_at(folder_fd, ".", false);
  if (!cursor) return;
  walk_made_folder(
      *cursor, shown, [&](int, const std::string&, const struct stat& st) { return made.contains(identity_of(st)); },
      true, false, left);
}

void remove_folders_made_if_empty(int dir, const std::string& name, const struct stat& first) {
  // Moments after it was made: its device and inode name it.
  const NotedItems noted{{identity_of(first), Lifetime{}}};
  remove_chain_if_empty(dir, name, &noted);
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

void say_made_out_of_reach(const std::vector<save_record::Entry>& entries, RecordFolders& folders, bool looks_again) {
  const auto named = names_made(entries);
  std::map<std::string, std::vector<std::string>> left;  // folder number: names
  for (const auto& e : entries) {
    if (e.kind != Kind::File && e.kind != Kind::Tree) continue;
    const Key key{e.fields[0], e.fields[1]};
    if (!named.contains(key) || folders.fd(key.first) >= 0) continue;
    auto& names = left[key.first];
    if (std::find(names.begin(), names.end(), key.second) == names.end()) names.push_back(key.second);
  }
  for (const auto& [number, names] : left) {
    const int err = folders.open_error(number);
    const std::string why = err != 0 ? fmt::format("cannot be opened now ({})", errno_text(err))
                                     : std::string("is another folder now");
    std::fprintf(stderr,
                 "[Files] A save that was cut short made %s in the folder %s, which %s: it may have been renamed or "
                 "removed, or its disk is not mounted; %s\n",
                 utf8::utf8_lossy(fmt::format("{}", fmt::join(names, ", "))).c_str(),
                 utf8::utf8_lossy(folders.path(number).native()).c_str(), why.c_str(),
                 looks_again ? "the next start looks again"
                             : "what it made is left as it is, for you to remove wherever that folder is now");
  }
}

void remove_made(const std::vector<save_record::Entry>& entries, RecordFolders& folders,
                 const std::optional<std::pair<std::string, std::string>>& kept) {
  std::set<Key> not_made;
  if (kept) not_made.insert(*kept);
  const auto named = names_made(entries);
  NotedItems made_inside;  // what was made inside folders the save made
  std::set<std::string> inside_identities;
  for (const auto& e : entries) {
    if (e.kind == Kind::NotMade) not_made.emplace(e.fields[0], e.fields[1]);
    if (e.kind == Kind::MadeInside) {
      made_inside.push_back({noted_identity(e, 0), save_record::noted_lifetime(e)});
      inside_identities.insert(made_inside.back().identity);
    }
  }
  const IsOurs inside = [&](int dir, const std::string& name, const struct stat& st) {
    return inside_identities.contains(identity_of(st)) && match_at(made_inside, dir, name, st) != Match::Another;
  };
  for (std::size_t i = kept_before(entries, folders); i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.kind != Kind::File && e.kind != Kind::Tree) continue;
    const Key key{e.fields[0], e.fields[1]};
    if (not_made.contains(key) || !plain_name(key.second)) continue;
    const int dir = folders.fd(key.first);
    if (dir < 0) continue;
    const auto found = named.find(key);
    const NotedItems* noted = found == named.end() ? nullptr : &found->second;
    const fs::path shown = folders.path(key.first) / key.second;
    if (e.kind == Kind::File) remove_made_file(dir, shown, key.second, noted);
    else remove_made_tree(dir, shown, key.second, noted, inside);
  }
}

}  // namespace korv::data
