#pragma once
// What an item keeps for its whole life, beside its device and inode. Those
// two name an item only while it exists: once it is gone the file system
// hands its inode to the next item made there (ext4 does so at once), so a
// folder of the user's can take a dead save's leftover's identity. The
// birth time (statx's STATX_BTIME) and the generation (FS_IOC_GETVERSION)
// are the new item's own, and no program can set the first back: a record
// notes both where the file system keeps them, and the next start removes
// only an item that still has every mark noted.
#include <sys/stat.h>

#include <string>

namespace korv::data {

struct Lifetime {
  std::string birth;       // "{seconds}.{nanoseconds}", empty where not kept
  std::string generation;  // decimal, empty where not kept
  // Whether the file system kept either: without them an item is known by
  // its device and inode alone.
  bool known() const { return !birth.empty() || !generation.empty(); }
};

// The marks of the item open at `fd` (O_PATH will do; `st` is its fstat).
Lifetime lifetime_of(int fd, const struct stat& st);
// The marks of the item at `name` in the folder `dir` (AT_FDCWD and a path
// will do), a link not followed, when it is still the item `st`. An item
// that is another one now gets marks that no item has, so that it is never
// taken for the one noted.
Lifetime lifetime_at(int dir, const std::string& name, const struct stat& st);

// Whether `now` still has every mark that `noted` has.
bool same_life(const Lifetime& noted, const Lifetime& now);

}  // namespace korv::data
