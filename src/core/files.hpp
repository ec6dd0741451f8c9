#pragma once
// Files: the home folder, whole-file reads, atomic replacement, private
// temporary files. Errors are the system's description ("Permission denied").
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/process/unique_fd.hpp"
#include "core/rename_at.hpp"
#include "core/result.hpp"

namespace korv::files {

// HOME when it is set and not empty, else the home folder of the current
// user's entry in the password database; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The login name of `uid` in the password database, else the number.
std::string user_name(uid_t uid);

// TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path temp_dir();

// The umask as the kernel reports it: setting it to read it back would
// leave it at 0 for a moment in which another thread's files are made.
mode_t process_umask();

// The whole file.
Result<std::string> read_file(const std::filesystem::path& path);
// The whole file into `out`, whose memory is reused (for reading many files).
Status read_file_into(const std::filesystem::path& path, std::string& out);
// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Replaces the file with `bytes` so that readers see the old content or the
// new, never a part: a temporary sibling ".{name}.XXXXXX" gets the bytes and
// `mode` (exactly, umask aside), is flushed to disk, renamed over the target,
// and the folder is flushed. The folder must exist. On failure the target is
// untouched and the temporary file removed. The writer holds an exclusive
// lock on its temporary file until the rename, so a temporary that nobody
// holds was left by a writer that died (atomic_temp_is_stale).
// A record of a save's names (data::PendingSave), told of each name a writer
// makes before it makes it, so that what a kill leaves is found by name.
class NameNotes {
 public:
  virtual ~NameNotes() = default;
  // About to create the file `path`.
  virtual void will_make(const std::filesystem::path& path) = 0;
  // It was not made after all (something else had that name).
  virtual void not_made(const std::filesystem::path& path) = 0;
  // The same for the name `name` in the open folder `folder`, found at
  // `folder_path`; by default the path forms above.
  virtual void will_make_at(int folder, const std::filesystem::path& folder_path, std::string_view name);
  virtual void not_made_at(int folder, const std::filesystem::path& folder_path, std::string_view name);
  // It was just made, and is `st` (its device and inode): what a kill
  // leaves there is removed only while it is still that item.
  virtual void made_at(int folder, const std::filesystem::path& folder_path, std::string_view name,
                       const struct stat& st);
};

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                    NameNotes* notes = nullptr);

// The file a write to `path` lands in: a chain of symbolic links is
// followed to its end (which need not exist yet), so that replacing the file
// there leaves the links links.
Result<std::filesystem::path> link_target(std::filesystem::path path);

// The same, telling which step failed.
enum class AtomicWriteStep { Create, Write, Rename };
struct AtomicWriteError {
  AtomicWriteStep step;
  std::string message;
  int error = 0;  // the errno, where one step of the system's failed
};
std::expected<void, AtomicWriteError> write_atomic_steps(const std::filesystem::path& path, std::string_view bytes,
                                                         mode_t mode = 0600, NameNotes* notes = nullptr);

// write_atomic's temporary sibling of `path` with `mode` and every byte,
// flushed to disk and held locked while `fd` is open: for a writer that
// decides after it whether to rename it over the file. Its creation failing
// (the folder takes no new name) is step Create; nothing is left on failure.
// Each name tried is told to `notes` first (write_atomic and replace_file
// pass theirs on).
struct HeldTemp {
  std::filesystem::path path;
  std::string name;  // in its folder
  process::UniqueFd fd;
};
std::expected<HeldTemp, AtomicWriteError> write_temp_sibling(const std::filesystem::path& path, std::string_view bytes,
                                                             mode_t mode, NameNotes* notes = nullptr);
// The same in the open folder `folder` (found at `folder_path`, for texts
// and the record) beside the name `target`.
std::expected<HeldTemp, AtomicWriteError> write_temp_at(int folder, const std::filesystem::path& folder_path,
                                                        std::string_view target, std::string_view bytes, mode_t mode,
                                                        NameNotes* notes = nullptr);
// The prefix of a temporary's own short name, where the target's name is too
// long to carry one more part.
inline constexpr std::string_view kLongNameTempPrefix = ".korv-save-";
// The name of a move's copy in the destination until it takes the item's
// name: this prefix and kMoveCopyUniqueLength of random_name_part's letters.
inline constexpr std::string_view kMoveCopyPrefix = ".korv-move-";
inline constexpr std::size_t kMoveCopyUniqueLength = 12;
// Flushes the folder holding `path`, so that a rename there reaches the disk.
void flush_folder_of(const std::filesystem::path& path);
// The same for the open folder `folder` (an O_PATH descriptor will do).
void flush_folder(int folder);
// Where the item held at `fd` is now, as the system names it; nothing when
// it cannot say.
std::optional<std::string> where_now(int fd);

// Writes `bytes` over the regular file at `path` itself, so that it keeps
// its inode, owner, group, links and attributes: no link followed, room
// taken first where the file system can (a full disk fails before the file
// changes), the file truncated to the new length and flushed. Two writes
// over one file at once would leave a part of each: the caller keeps other
// writers out (data/write_lock.hpp), never with a lock on the file itself,
// which anyone who may read it can hold. `before` is called with the
// descriptor and the file's state just before its first byte changes; its
// failure ends the write with the file unchanged. A failure says whether the
// file may have changed by then.
struct InPlaceError {
  bool changed;
  std::string message;
};
using BeforeOverwrite = std::function<Status(int fd, const struct stat& st)>;
std::expected<void, InPlaceError> overwrite_in_place(const std::filesystem::path& path, std::string_view bytes,
                                                     const BeforeOverwrite& before = {});
// The same on an open descriptor (read and write) of the file. Where the room
// was taken already (RoomTaken::Before: a write that finishes another one
// cut short, whose room that one took), none is asked for again: taking it
// moves the file's change time before `before` is called.
enum class RoomTaken { No, Before };
std::expected<void, InPlaceError> overwrite_fd(int fd, std::string_view bytes, const BeforeOverwrite& before = {},
                                               RoomTaken room = RoomTaken::No);

// Whether `name` is the form of write_atomic's temporary for a target named
// `target_name` (".{target_name}." and six letters or digits).
bool is_atomic_temp_name(std::string_view name, std::string_view target_name);
// Whether the file at `path` is a regular file of this user that no writer
// holds (its writer died before the rename).
bool atomic_temp_is_stale(const std::filesystem::path& path);

// Replaces the file that `path` names through write_atomic, so that a
// reader or a failed write never finds a part: a chain of symbolic links is
// followed to the file it leads to (the links stay links), an existing file
// keeps its permission bits, a new one gets `new_mode` less the umask.
// Anything but a regular file in its place is refused ("Is a directory",
// "Not a regular file"), never opened: a FIFO would wait for a reader.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t new_mode = 0600,
                    NameNotes* notes = nullptr);

// Writes the file whole in place (created with `mode` less the umask,
// truncated when it exists, keeping its mode). Only for files that need no
// atomicity (a crash may leave a part): what the program makes again, never
// a document of the user's.
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Writes every byte to the descriptor (short writes and EINTR retried); the
// system's error text on failure.
Status write_all(int fd, std::string_view bytes);

// Renames without replacing an item that appeared at `to` meanwhile: 0 or
// the errno (EEXIST when `to` exists). On a file system without
// RENAME_NOREPLACE the caller's own check before the call must do.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same between open folders: core/rename_at.hpp.

// Makes the folder and its parents; succeeds when it exists already.
// Folders it creates are the owner's alone (0700, whatever the umask) unless
// `mode` says otherwise (then `mode` less the umask, as for files that others
// must read: a built website); existing ones keep theirs.
Status create_dirs(const std::filesystem::path& path, mode_t mode = 0700);

// Creates the file, which must not exist yet (O_EXCL; a symbolic link in its
// place is refused too), with `mode` less the umask, and writes `bytes`.
// Nothing is left behind on failure.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);
// The same for the name `name` in the open folder `dir` (O_PATH will do).
Status write_new_file_at(int dir, const std::string& name, std::string_view bytes, mode_t mode = 0600);

// Creates a new file exclusively (O_EXCL, mode 0600) named
// prefix + unique part + suffix in `dir` (the temporary folder when absent),
// writes `bytes` and returns its path. Nothing is left behind on failure.
Result<std::filesystem::path> write_private_temp(std::string_view prefix, std::string_view suffix,
                                                 std::string_view bytes,
                                                 std::optional<std::filesystem::path> dir = std::nullopt);

// The six letters and digits that make a temporary's name unique.
inline constexpr std::size_t kTempUniqueLength = 6;

// A short random text of [a-z0-9] for unique file names.
std::string random_name_part(std::size_t length = 12);

}  // namespace korv::files
