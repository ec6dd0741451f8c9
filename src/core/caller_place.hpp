#pragma once
// A place a caller names (a file to save, an item to delete, rename or move,
// a folder to copy into), found once and then held by descriptor.
//
// The system resolves a path anew at every call and follows every link on
// the way, so a rule that judges a name and then uses the name again lets
// another user who can write a folder on the way swap that folder for a link
// in between. Here the path is walked a part at a time from "/" (or the
// working folder), each part opened with O_PATH | O_NOFOLLOW relative to the
// folder before it, and a link is followed only where the kernel's
// protected_symlinks rule would follow it, whatever the machine sets: the
// link is this user's, or its folder is not a sticky folder that everyone may
// write, or the link's owner owns that folder. At most 40 links.
//
// What comes out is a descriptor of the folder that holds the item and the
// item's name in it; the work then goes only through openat, mkdirat,
// renameat2, unlinkat, linkat and fchmodat relative to that descriptor.
//
//   auto place = files::find_place(path, files::AtEnd::Follow);
//   if (!place) return fail("Cannot write file: {}", place.error());
//   ... ::openat(place->folder.get(), place->name.c_str(), O_WRONLY | O_NOFOLLOW ...)
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/bounded_read.hpp"
#include "core/process/unique_fd.hpp"
#include "core/result.hpp"
#include "core/store_door.hpp"

namespace korv::files {

// What the last name of the path is taken as when it is a link.
enum class AtEnd {
  Follow,  // the item the link leads to, under the same rule (a save writes through the user's link)
  Keep,    // the link itself (a delete, rename or move acts on the link)
};

// Missing folders on the way.
enum class OnTheWay {
  Exist,  // must exist ("No such file or directory")
  Make,   // are made, with the mode asked for (`kMadeFolderMode` unless told) less the umask
};
inline constexpr mode_t kMadeFolderMode = 0777;

struct Place {
  process::UniqueFd folder;           // the folder holding the item, O_PATH | O_DIRECTORY
  std::string name;                   // the item's name there: never empty, "." or ".."
  std::filesystem::path folder_path;  // where that folder was found, links resolved: for texts and records
  // The path's last part ends in "/" (or "/."): it names a folder. One that
  // is there and is no folder (a link there followed to see) is refused
  // ("Not a directory"); one that is not there is left to the caller, as
  // the kernel leaves it (a new file there: "Is a directory").
  bool names_folder = false;
  std::filesystem::path path() const { return folder_path / name; }
};

// The place `path` names. The path's last part must be a name (not "/",
// ".", ".."). Refusals: "{link} is a link of another user ({owner}) in a
// shared folder", and the system's texts ("No such file or directory", "Not
// a directory", "Too many levels of symbolic links").
Result<Place> find_place(std::string_view path, AtEnd end, OnTheWay way = OnTheWay::Exist,
                         mode_t made_mode = kMadeFolderMode);

// Whether a walk's refusal is the resolver's own (another user's link in a
// shared folder), not a system text.
bool is_link_refusal(std::string_view reason);

// A folder a caller names ("/", "." and ".." included), every link on the way
// and at its end judged as above, opened O_PATH | O_DIRECTORY.
struct HeldFolder {
  process::UniqueFd fd;
  std::filesystem::path path;  // links resolved
};
Result<HeldFolder> open_folder(std::string_view path, OnTheWay way = OnTheWay::Exist,
                               mode_t made_mode = kMadeFolderMode);

// The place `rel` names below the folder held (a folder this program just
// made or found), walked from that descriptor as find_place walks from "/",
// so the folder is never looked up by its name again.
Result<Place> find_place_in(const HeldFolder& folder, std::string_view rel, AtEnd end);

// The folder `rel` names below the folder held, walked the same way ("."
// and ".." included, every link judged).
Result<HeldFolder> open_folder_in(const HeldFolder& folder, std::string_view rel);

// The regular file a caller names for reading (a chooser's answer), found as
// find_place finds it (a link at its end followed under the same rule) and
// opened from the folder found, without blocking: a FIFO or a device is
// refused ("Not a regular file"), never waited on. Refusals: the walk's
// texts (an Open fault) and open_regular_file_at's.
std::expected<process::UniqueFd, BoundedReadError> open_file_found(std::string_view path);

// The store whose door the walks of this thread pass while it lives (the
// user's files unless told): a walk to a place of the program's own (the
// staging, the tunnel's address file, config.json below the profile folder)
// reads or changes that store, not the user's files.
class WalkDoor {
 public:
  explicit WalkDoor(Store store);
  ~WalkDoor();
  WalkDoor(const WalkDoor&) = delete;
  WalkDoor& operator=(const WalkDoor&) = delete;

 private:
  Store previous_;
};

// A readable descriptor of a folder held O_PATH (for fsync, getdents, fdopendir).
Result<process::UniqueFd> reopen_folder(int path_fd);

// The kernel's protected_regular rule, judged on what was actually opened:
// in a sticky folder that everyone may write (`folder`), a regular file or
// FIFO (`item`) of neither this user nor the folder's owner may not be
// opened for writing ("{shown} belongs to another user ({owner}) in a shared
// folder").
Status may_open_in_shared_folder(const struct stat& folder, const struct stat& item, std::string_view shown);

// The rule every walk here follows a link by: the link `link`, found in
// `folder`, is followed when it is this user's, or `folder` is not a sticky
// folder that everyone may write, or the link's owner owns `folder`.
bool may_follow(const struct stat& folder, const struct stat& link);

// Whether `folder` is a sticky folder that everyone may write.
bool is_shared_sticky(const struct stat& folder);

}  // namespace korv::files
