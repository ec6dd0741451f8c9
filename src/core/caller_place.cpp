/*
 * Resolves a path one part at a time from a folder held by descriptor, so that what is judged is
 * also what is used. walk() keeps a queue of the parts still to go, while Walk holds the folder
 * reached; following a link puts its target's parts at the front of that queue. The find and open
 * functions wrap walk() and differ in whether the last part is returned as a name or entered as a
 * folder. A thread-local store decides which door a walk passes, and WalkDoor changes it for a
 * scope.
 */
#include "core/caller_place.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>

#include "core/caller_path.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"

namespace korv::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinkRefusal = "{} is a link of another user ({}) in a shared folder";
// Its fixed parts, after the link and after the owner.
constexpr std::size_t kAfterLink = kLinkRefusal.find("{}") + 2;
constexpr std::size_t kAfterOwner = kLinkRefusal.find("{}", kAfterLink) + 2;
// Cutting the format at its placeholders leaves " is a link of another user (" here and ") in a
// shared folder" below. is_link_refusal matches these two, so a reworded refusal is still
// recognised.
constexpr std::string_view kLinkRefusalMiddle = kLinkRefusal.substr(kAfterLink, kAfterOwner - 2 - kAfterLink);
constexpr std::string_view kLinkRefusalEnd = kLinkRefusal.substr(kAfterOwner);
using process::UniqueFd;

std::string shown(const fs::path& path) { return utf8::utf8_lossy(path.native()); }

// The parts of `text` between slashes; empty parts and "." dropped.
void push_parts_front(std::deque<std::string>& parts, std::string_view text) {
  // Gathered apart and inserted as one block, which keeps the order: "a//./b" put before a queue
  // of "c" gives a, b, c.
  std::deque<std::string> ahead;
  for (std::size_t at = 0; at <= text.size();) {
    auto end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(at, end - at);
    if (!part.empty() && part != ".") ahead.emplace_back(part);
    at = end + 1;
  }
  parts.insert(parts.begin(), std::make_move_iterator(ahead.begin()), std::make_move_iterator(ahead.end()));
}

// Where a walk stands: the folder reached, by descriptor, and its path.
class Walk {
 public:
  // At a folder already held (a second descriptor of it).
  Status start_in(int folder, const fs::path& path) {
    // A duplicate, so the walk can close or replace its folder while the caller's descriptor stays
    // open.
    folder_ = UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!folder_) return fail(errno_text(errno));
    path_ = path;
    return {};
  }

  Status start(bool absolute) {
    if (absolute) return restart_at_root();
    folder_ = UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) return fail(errno_text(errno));
    std::error_code ec;
    // The walk goes by the descriptor, so a working folder whose path cannot be read is no error.
    path_ = fs::current_path(ec);
    if (ec) path_ = ".";
    return {};
  }

  Status restart_at_root() {
    folder_ = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) return fail(errno_text(errno));
    path_ = "/";
    return {};
  }

  // Goes up from the folder really reached: after a followed link, ".." is the parent of the
  // link's target, not of the folder that holds the link.
  Status up() {
    UniqueFd parent(::openat(folder_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return fail(errno_text(errno));
    folder_ = std::move(parent);
    if (path_.has_relative_path()) path_ = path_.parent_path();
    return {};
  }

  void enter(UniqueFd folder, const std::string& name) {
    folder_ = std::move(folder);
    path_ /= name;
  }

  // Follows the link `item` named `name` in the current folder, if the rule
  // lets it: its target's parts go before `parts`.
  Status follow(int item, const struct stat& link, const std::string& name, std::deque<std::string>& parts) {
    struct stat holder {};
    if (::fstat(folder_.get(), &holder) != 0) return fail(errno_text(errno));
    if (!may_follow(holder, link))
      return fail(kLinkRefusal, shown(path_ / name), user_name(link.st_uid));
    // Counted over the whole walk and not reset at a restart, so links that lead to each other end
    // with ELOOP at the 41st.
    if (++links_ > kMaxLinks) return fail(errno_text(ELOOP));
    std::string target(PATH_MAX, '\0');
    // The empty name reads the link that `item` holds open, the same one whose owner was judged
    // above, whatever bears the name by now.
    const ssize_t n = ::readlinkat(item, "", target.data(), target.size());
    if (n < 0) return fail(errno_text(errno));
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) return fail(errno_text(ENOENT));
    // An absolute target starts over at "/". A relative one goes on from the current folder, which
    // is still the one holding the link.
    if (target.starts_with('/'))
      if (auto ok = restart_at_root(); !ok) return ok;
    push_parts_front(parts, target);
    return {};
  }

  int fd() const { return folder_.get(); }
  const fs::path& path() const { return path_; }
  UniqueFd take_folder() { return std::move(folder_); }

 private:
  static constexpr int kMaxLinks = 40;
  UniqueFd folder_;
  fs::path path_;
  int links_ = 0;
};

enum class Goal { Place, Folder };

struct Reached {
  UniqueFd folder;
  fs::path folder_path;
  std::string name;  // empty when the goal is the folder itself
  bool names_folder = false;
};

// Whether the path's last part is followed by "/" (or "/.").
bool ends_as_folder(std::string_view path) { return path.ends_with('/') || path.ends_with("/."); }

thread_local Store walk_door = Store::UserFiles;

// Walks `path` a part at a time. For Goal::Place the walk stops at the last
// part (followed first when it is a link and `end` says so); for
// Goal::Folder every part is entered.
Result<Reached> walk(std::string_view path, Goal goal, AtEnd end, OnTheWay way, mode_t made_mode,
                     const HeldFolder* base = nullptr) {
  // Every place a caller names is found here: the door of the user's files,
  // or of the store a WalkDoor names.
  if (way == OnTheWay::Make) store_door::change(walk_door);
  else store_door::read(walk_door);
  if (!paths::usable(path)) return fail(std::string(paths::kHoldsNul));
  if (path.empty()) return fail(errno_text(ENOENT));
  Walk at;
  // The base counts only for a relative path; an absolute one starts at "/" with or without it.
  if (auto ok = base && !path.starts_with('/') ? at.start_in(base->fd.get(), base->path) : at.start(path.starts_with('/'));
      !ok)
    return std::unexpected(std::move(ok.error()));
  std::deque<std::string> parts;
  push_parts_front(parts, path);
  const bool folder_only = goal == Goal::Place && ends_as_folder(path);
  // The place found at the last part: a folder's name only when the path says so.
  auto place_at = [&](const std::string& part, const struct stat* st) -> Result<Reached> {
    if (folder_only && st) {
      struct stat followed {};
      // Only a kept link gets here as a link. One whose target cannot be looked up passes as a
      // folder, so ENOTDIR is given only for a target known to be something else.
      const bool is_folder = S_ISLNK(st->st_mode) ? ::fstatat(at.fd(), part.c_str(), &followed, 0) != 0 ||
                                                        S_ISDIR(followed.st_mode)
                                                  : S_ISDIR(st->st_mode);
      if (!is_folder) return fail(errno_text(ENOTDIR));
    }
    // Moves the descriptor out of the walk, so the walk must not be used after this.
    return Reached{at.take_folder(), at.path(), part, folder_only};
  };
  // For "/a/l/f", where l links to "../b", a is entered and l followed, which leaves "..", "b",
  // "f" in the queue. The walk goes up to "/", enters b and ends with the folder "/b" and the name
  // "f".
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    // Judged anew for each part, so when a link at the end is followed, the last part of its
    // target becomes the last part of the path.
    const bool last = parts.empty();
    if (part == "..") {
      if (last && goal == Goal::Place) return fail(errno_text(EISDIR));
      if (auto ok = at.up(); !ok) return std::unexpected(std::move(ok.error()));
      continue;
    }
    // With O_PATH and O_NOFOLLOW a link is opened itself instead of failing, so the fstat below
    // describes the very item that is then entered or read as a link.
    UniqueFd item(::openat(at.fd(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // A missing part is made or refused only where a folder is needed; the final name of a place
    // may be missing, as for a new file.
    if (!item && errno == ENOENT && !(last && goal == Goal::Place)) {
      if (way == OnTheWay::Exist) return fail(errno_text(ENOENT));
      // EEXIST means the name appeared in between. It is opened and judged like any other item
      // found, so a link put there still has to pass may_follow.
      if (::mkdirat(at.fd(), part.c_str(), made_mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
      item = UniqueFd(::openat(at.fd(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!item) {
      if (errno == ENOENT && last && goal == Goal::Place) return place_at(part, nullptr);
      return fail(errno_text(errno));
    }
    struct stat st {};
    if (::fstat(item.get(), &st) != 0) return fail(errno_text(errno));
    if (S_ISLNK(st.st_mode)) {
      // Keeping a link follows nothing, so its owner is not judged here.
      if (last && goal == Goal::Place && end == AtEnd::Keep) return place_at(part, &st);
      if (auto ok = at.follow(item.get(), st, part, parts); !ok) return std::unexpected(std::move(ok.error()));
      // A link whose target ends in ".." or "/" leaves a folder as the place.
      if (parts.empty() && goal == Goal::Place) return fail(errno_text(EISDIR));
      continue;
    }
    if (last && goal == Goal::Place) return place_at(part, &st);
    if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
    at.enter(std::move(item), part);
  }
  if (goal == Goal::Place) return fail(errno_text(EISDIR));  // "/", "." or a path of ".." only
  return Reached{at.take_folder(), at.path(), ""};
}

}  // namespace

bool is_shared_sticky(const struct stat& folder) {
  // Mode 1777 passes; 0777 lacks the sticky bit, and 1755 lacks writing for everyone.
  return S_ISDIR(folder.st_mode) && (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
}

bool may_follow(const struct stat& folder, const struct stat& link) {
  // In a folder of mode 1777 owned by root, user 1000 may follow links of user 1000 and of root,
  // but not those of user 1001.
  return link.st_uid == ::geteuid() || !is_shared_sticky(folder) || folder.st_uid == link.st_uid;
}

Status may_open_in_shared_folder(const struct stat& folder, const struct stat& item, std::string_view shown_path) {
  // Folders, devices and this user's own items pass whatever the folder is.
  if (!(S_ISREG(item.st_mode) || S_ISFIFO(item.st_mode)) || item.st_uid == ::geteuid()) return {};
  if (is_shared_sticky(folder) && folder.st_uid != item.st_uid)
    return fail("{} belongs to another user ({}) in a shared folder", shown_path, user_name(item.st_uid));
  return {};
}

Result<Place> find_place(std::string_view path, AtEnd end, OnTheWay way, mode_t made_mode) {
  auto reached = walk(path, Goal::Place, end, way, made_mode);
  if (!reached) return std::unexpected(std::move(reached.error()));
  return Place{std::move(reached->folder), std::move(reached->name), std::move(reached->folder_path),
               reached->names_folder};
}

Result<Place> find_place_in(const HeldFolder& folder, std::string_view rel, AtEnd end) {
  // Nothing is made under Exist, so the mode here has no effect and only fills the parameter
  // before the base folder.
  auto reached = walk(rel, Goal::Place, end, OnTheWay::Exist, kMadeFolderMode, &folder);
  if (!reached) return std::unexpected(std::move(reached.error()));
  return Place{std::move(reached->folder), std::move(reached->name), std::move(reached->folder_path),
               reached->names_folder};
}

Result<HeldFolder> open_folder(std::string_view path, OnTheWay way, mode_t made_mode) {
  // AtEnd matters only for a place: with Goal::Folder a link at the end is followed too, as the
  // folder behind it has to be entered.
  auto reached = walk(path, Goal::Folder, AtEnd::Follow, way, made_mode);
  if (!reached) return std::unexpected(std::move(reached.error()));
  return HeldFolder{std::move(reached->folder), std::move(reached->folder_path)};
}

Result<HeldFolder> open_folder_in(const HeldFolder& folder, std::string_view rel) {
  auto reached = walk(rel, Goal::Folder, AtEnd::Follow, OnTheWay::Exist, kMadeFolderMode, &folder);
  if (!reached) return std::unexpected(std::move(reached.error()));
  return HeldFolder{std::move(reached->folder), std::move(reached->folder_path)};
}

// The store replaced is kept and put back at the end, so scopes can nest. They must end in reverse
// order, on the thread that began them.
WalkDoor::WalkDoor(Store store) : previous_(std::exchange(walk_door, store)) {}
WalkDoor::~WalkDoor() { walk_door = previous_; }

std::expected<UniqueFd, BoundedReadError> open_file_found(std::string_view path) {
  auto place = find_place(path, AtEnd::Follow);
  if (!place) return std::unexpected(BoundedReadError{BoundedReadFault::Open, std::move(place.error())});
  // The name found is no link (the walk followed it); one put there since is refused.
  return open_regular_file_at(place->folder.get(), place->name, LastLink::Refuse);
}

Result<UniqueFd> reopen_folder(int path_fd) {
  // An O_PATH descriptor cannot be read or synced. Opening "." relative to it gives a readable one
  // of the same folder, even if that folder has been renamed since.
  UniqueFd fd(::openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  return fd;
}

bool is_link_refusal(std::string_view reason) {
  // The link and its owner vary, so only the fixed parts are compared: a system text such as "No
  // such file or directory" has neither.
  return reason.ends_with(kLinkRefusalEnd) && reason.find(kLinkRefusalMiddle) != std::string_view::npos;
}

}  // namespace korv::files
