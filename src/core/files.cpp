/*
 * Reads and writes whole files and handles the names and folders around them. An atomic write
 * fills and flushes a locked temporary beside the target, renames it over the target and then
 * flushes the folder; replace_file() first resolves links and chooses the mode. overwrite_fd()
 * instead rewrites an open file where it is and reports whether its content had already changed.
 * Files that must be new go through create_new_file(), which refuses a taken name and removes what
 * it half wrote.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "core/process/unique_fd.hpp"
#include "core/surrounding_places.hpp"
#include "core/sys_error.hpp"

namespace korv::files {
namespace {

using process::UniqueFd;

Result<std::string> read_fd(int fd) {
  std::string data;
  struct stat st {};
  // The stated size only saves reallocations. The loop reads until the end, so a file that states
  // 0 bytes but has content, as under /proc, is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return data;
    if (errno == EINTR) continue;
    return fail(errno_text(errno));
  }
}

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // A bare name such as "a.txt" has an empty parent, which open() would refuse; "." stands for the
  // same folder.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  // write() may take only part of the bytes: when it takes 4 of 10, the view moves on and the next
  // turn offers the remaining 6.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

mode_t process_umask() {
  // umask() can only tell the mask by setting another one, which would affect files that other
  // threads create at that moment, so the value is read from /proc instead. When it cannot be
  // read, 022 is assumed.
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
  if (n > 0) {
    std::string_view text(buf, static_cast<std::size_t>(n));
    if (auto at = text.find("\nUmask:\t"); at != std::string_view::npos) {
      mode_t mask = 0;
      // The label with its newline and tab is 8 characters long, and the octal digits follow:
      // "0022" gives 2 * 8 + 2 = 18, which is 022.
      for (char c : text.substr(at + 8, 4)) {
        if (c < '0' || c > '7') break;
        mask = mask * 8 + static_cast<mode_t>(c - '0');
      }
      return mask & 0777;
    }
  }
  return 022;
}

namespace {

// What `pick` takes from the password database's entry of `uid`; nothing
// when there is none.
template <typename Pick>
auto from_passwd_entry(uid_t uid, Pick pick) -> decltype(pick(std::declval<const passwd&>())) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    // The system's size is only a suggestion, so the buffer doubles while the entry does not fit.
    // Once it has reached 1 MiB, a further ERANGE counts as no entry.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return std::nullopt;
    // The strings of the entry point into `buf`, which ends with this call, so `pick` must return
    // copies and never the pointers.
    return pick(*found);
  }
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  // HOME only as a place that passes the rule for places the surroundings
  // name; else the account's own folder, as with HOME unset.
  if (auto home = places::named_place("HOME")) return *home;
  return from_passwd_entry(::getuid(), [](const passwd& e) -> std::optional<std::filesystem::path> {
    if (!e.pw_dir || !*e.pw_dir) return std::nullopt;
    return std::filesystem::path(e.pw_dir);
  });
}

std::string user_name(uid_t uid) {
  auto name = from_passwd_entry(uid, [](const passwd& e) -> std::optional<std::string> {
    if (!e.pw_name || !*e.pw_name) return std::nullopt;
    return std::string(e.pw_name);
  });
  // An account without an entry or with an empty name is shown by its number, so the result is
  // never empty.
  return name ? *name : std::to_string(uid);
}

std::filesystem::path temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return std::filesystem::path(tmp);
  return "/tmp";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  return read_fd(fd.get());
}

Status read_file_into(const std::filesystem::path& path, std::string& out) {
  // The caller's string is reused, and on failure it is empty, never partly filled.
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  struct stat st {};
  std::size_t expected = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  // Read straight into the string: its size as stated, then whatever follows.
  std::size_t used = 0;
  // One byte more than stated leaves room for the read that finds the end: a file of 10000 bytes
  // gets 10001, the first read can fill 10000, and the next returns 0 without the buffer having to
  // double.
  out.resize(std::max<std::size_t>(expected + 1, 4096));
  for (;;) {
    // A full buffer must grow before the next read, since a read of 0 bytes returns 0 and would
    // pass for the end of the file.
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    out.clear();
    return fail(errno_text(err));
  }
  out.resize(used);
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only ENOENT counts as absent, which includes a missing folder on the way. A file that exists
    // but may not be read is still an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text(errno));
  }
  auto data = read_fd(fd.get());
  if (!data) return fail(std::move(data.error()));
  return std::optional<std::string>(std::move(*data));
}

namespace {

// The temporary's name for a target named `target`: ".{target}.XXXXXX", or,
// where that would pass the longest name a folder takes, a short name of our
// own (the save's record names it either way).
std::string temp_name_for(std::string_view target) {
  const std::string unique = random_name_part(kTempUniqueLength);
  // The 2 stands for the two dots. A target of NAME_MAX bytes never fits, while a short one such
  // as "a.txt" gives ".a.txt." and the random part.
  if (target.size() + 2 + kTempUniqueLength > NAME_MAX) return std::string(kLongNameTempPrefix) + unique;
  return "." + std::string(target) + "." + unique;
}

// A new file of mode 0600 at a fresh temporary name in the folder `folder`,
// each name told to `notes` before it is made.
Result<std::pair<std::string, UniqueFd>> create_temp_at(int folder, const std::filesystem::path& folder_path,
                                                        std::string_view target, NameNotes* notes, int& err) {
  // Only a name already taken is worth another try; any other error ends the loop at once. `err`
  // carries the errno value beside the text and is not set on success.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name_for(target);
    // Told first, so that a process that dies right after the open leaves no temporary that the
    // notes have not heard of.
    if (notes) notes->will_make_at(folder, folder_path, name);
    UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      struct stat st {};
      if (notes && ::fstat(fd.get(), &st) == 0) notes->made_at(folder, folder_path, name, st);
      return std::pair{std::move(name), std::move(fd)};
    }
    // Kept before the notes are called, since their work may change errno.
    err = errno;
    if (notes) notes->not_made_at(folder, folder_path, name);
    if (err != EEXIST) break;
  }
  return fail(errno_text(err));
}

}  // namespace

// The descriptor is dropped and the joined path goes to will_make(); not_made_at() does the same
// with not_made(), while made_at() does nothing here.
void NameNotes::will_make_at(int, const std::filesystem::path& folder_path, std::string_view name) {
  will_make(folder_path / name);
}
void NameNotes::not_made_at(int, const std::filesystem::path& folder_path, std::string_view name) {
  not_made(folder_path / name);
}
void NameNotes::made_at(int, const std::filesystem::path&, std::string_view, const struct stat&) {}

// The temporary starts at 0600 and gets `mode` through fchmod(), which the umask does not reduce,
// before any byte is written. On success it comes back open and still locked, and the caller has
// to rename or remove it. On failure after its creation it is unlinked here.
std::expected<HeldTemp, AtomicWriteError> write_temp_at(int folder, const std::filesystem::path& folder_path,
                                                        std::string_view target, std::string_view bytes, mode_t mode,
                                                        NameNotes* notes) {
  auto failed = [](AtomicWriteStep step, int err) {
    return std::unexpected(AtomicWriteError{step, errno_text(err), err});
  };
  int create_err = 0;
  auto made = create_temp_at(folder, folder_path, target, notes, create_err);
  if (!made) return failed(AtomicWriteStep::Create, create_err);
  auto& [name, fd] = *made;
  // The caller builds the error before this runs, so closing and unlinking cannot change the errno
  // it reports.
  auto give_up = [&](AtomicWriteError error) {
    fd.reset();
    ::unlinkat(folder, name.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  // Held until the rename: the start-up sweep leaves a locked temporary alone.
  if (::flock(fd.get(), LOCK_EX) != 0 || ::fchmod(fd.get(), mode) != 0)
    return give_up({AtomicWriteStep::Write, errno_text(errno), errno});
  if (auto written = write_all(fd.get(), bytes); !written)
    return give_up({AtomicWriteStep::Write, std::move(written.error())});
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // a file without its content.
  if (::fsync(fd.get()) != 0) return give_up({AtomicWriteStep::Write, errno_text(errno), errno});
  return HeldTemp{folder_path / name, name, std::move(fd)};
}

std::expected<HeldTemp, AtomicWriteError> write_temp_sibling(const std::filesystem::path& path, std::string_view bytes,
                                                             mode_t mode, NameNotes* notes) {
  const auto dir = parent_or_dot(path);
  // O_PATH is enough to create and unlink entries below the folder, and it needs no read
  // permission on it.
  UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(AtomicWriteError{AtomicWriteStep::Create, errno_text(errno), errno});
  // The parent goes in as it was given, without the added ".", so for a bare "a.txt" the notes and
  // the returned path hold a bare name too.
  return write_temp_at(folder.get(), path.parent_path(), path.filename().native(), bytes, mode, notes);
}

void flush_folder(int folder) {
  // fsync() does not work on an O_PATH descriptor, so the folder is opened again for reading.
  // Failures are ignored: this flush is a best effort and has no result.
  UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::optional<std::string> where_now(int fd) {
  std::string at(PATH_MAX, '\0');
  // readlink() adds no terminating null, so the string is cut to the length it returns. For a file
  // removed meanwhile the kernel appends " (deleted)" to the path, and that text is returned as it
  // stands.
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), at.data(), at.size());
  if (n <= 0) return std::nullopt;
  at.resize(static_cast<std::size_t>(n));
  return at;
}

void flush_folder_of(const std::filesystem::path& path) {
  UniqueFd dir_fd(::open(parent_or_dot(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) ::fsync(dir_fd.get());
}

std::expected<void, AtomicWriteError> write_atomic_steps(const std::filesystem::path& path, std::string_view bytes,
                                                         mode_t mode, NameNotes* notes) {
  auto temp = write_temp_sibling(path, bytes, mode, notes);
  if (!temp) return std::unexpected(std::move(temp.error()));
  // The rename swaps the name in one step, so a reader opens either the old file or the complete
  // new one. It works only within one file system, which is why the temporary is made in the
  // target's own folder. If it fails, the old file is untouched.
  if (::rename(temp->path.c_str(), path.c_str()) != 0) {
    int err = errno;
    temp->fd.reset();
    ::unlink(temp->path.c_str());
    return std::unexpected(AtomicWriteError{AtomicWriteStep::Rename, errno_text(err), err});
  }
  temp->fd.reset();  // flushed above, so closing has nothing left to report
  // The rename itself reaches the disk with the folder.
  flush_folder_of(path);
  return {};
}

std::expected<void, InPlaceError> overwrite_fd(int fd, std::string_view bytes, const BeforeOverwrite& before,
                                               RoomTaken room) {
  // Tells the caller whether the old content is still whole: it turns true with the first
  // successful write or with the truncation, and every later error carries it.
  bool changed = false;
  auto failed = [&](int err) { return std::unexpected(InPlaceError{changed, errno_text(err)}); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(InPlaceError{false, "Not a regular file"});
  // Room first where the file system can give it, so that a full disk fails
  // before a byte of the file changes.
  if (room == RoomTaken::No && !bytes.empty() &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
    return failed(errno);
  if (before) {
    // Reserving room can change what fstat() reports, such as the block count and the change time,
    // so the hook gets a fresh result.
    if (::fstat(fd, &st) != 0) return failed(errno);
    if (auto ready = before(fd, st); !ready) return std::unexpected(InPlaceError{false, ready.error()});
  }
  // Writes go to explicit offsets from 0, so the descriptor's own position does not matter. Empty
  // content skips the loop and is left to the truncation.
  for (off_t at = 0; at < static_cast<off_t>(bytes.size());) {
    ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - static_cast<std::size_t>(at), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    changed = true;
    at += n;
  }
  // The length is cut only after the new bytes are in: with 3 bytes written over 10, the old bytes
  // 3 to 9 stay until this call.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return failed(errno);
  changed = true;
  if (::fsync(fd) != 0) return failed(errno);
  return {};
}

std::expected<void, InPlaceError> overwrite_in_place(const std::filesystem::path& path, std::string_view bytes,
                                                     const BeforeOverwrite& before) {
  // No O_TRUNC, since the old content must survive until the room is reserved and the hook has
  // agreed. O_NONBLOCK makes the open of a FIFO without a reader fail instead of waiting.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(InPlaceError{false, errno_text(errno)});
  return overwrite_fd(fd.get(), bytes, before);
}

Result<std::filesystem::path> link_target(std::filesystem::path path) {
  // Follows the links by hand because the end need not exist: a dangling link yields the path it
  // names, where replace_file() can then create the file. After 40 links the chain is taken for a
  // loop.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return fail(ec.message());
    // A relative target counts from the folder of its link: /a/l pointing to b/c gives /a/b/c.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail(errno_text(ELOOP));
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, NameNotes* notes) {
  auto written = write_atomic_steps(path, bytes, mode, notes);
  // Drops the failed step and the errno value; callers that need them use write_atomic_steps().
  if (!written) return fail(std::move(written.error().message));
  return {};
}

bool is_atomic_temp_name(std::string_view name, std::string_view target_name) {
  // With the length fixed first, exactly kTempUniqueLength characters remain once the dot, the
  // target's name and the second dot are taken off. Capitals pass as well, although
  // random_name_part() makes none.
  if (name.size() != target_name.size() + 2 + kTempUniqueLength || !name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(target_name)) return false;
  name.remove_prefix(target_name.size());
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool atomic_temp_is_stale(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO of that name from holding up the check. Whatever cannot be opened, is
  // not a regular file or belongs to another user is reported as not stale.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // write_temp_at() holds this lock until its descriptor is closed, so getting it means that no
  // such writer is left. The lock taken here ends when `fd` closes on return.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t new_mode, NameNotes* notes) {
  auto target = link_target(path);
  if (!target) return fail(std::move(target.error()));
  mode_t mode;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
    // An existing file passes its full mode on to the replacement, set-id and sticky bits
    // included, and new_mode is not used.
    mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    // The mask is applied here because the mode is later set with fchmod(), which ignores it: 0666
    // under 022 gives 0644.
    mode = new_mode & ~process_umask();
  } else {
    return fail(errno_text(errno));
  }
  return write_atomic(*target, bytes, mode, notes);
}

Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // The old content is gone as soon as this succeeds, so a later failure leaves a short file;
  // write_atomic() is the way to keep the old one. `mode` counts only when the file is created,
  // and the umask reduces it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(errno_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // Some file systems report a failed write only at close, so its result is checked. release()
  // gives the descriptor up first, so that it is not closed twice.
  if (::close(fd.release()) != 0) return fail(errno_text(errno));
  return {};
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.native(), AT_FDCWD, to.native());
}

Status create_dirs(const std::filesystem::path& path, mode_t mode) {
  // Made one level at a time so that every private folder made here stays
  // private whatever the umask; a folder that exists keeps its mode.
  std::filesystem::path sofar;
  for (const auto& part : path) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), mode) == 0) {
      if (mode == 0700) ::chmod(sofar.c_str(), 0700);
    } else if (errno != EEXIST) {
      int err = errno;
      // A component that exists as something else reports as not a folder.
      struct stat st {};
      // mkdir() may answer EACCES for a folder that is already there, in a parent where nothing
      // may be created; the walk then goes on below it.
      if (err == EACCES && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(errno_text(err));
    }
  }
  // EEXIST was accepted above for anything of that name, so a file at the end of the path is only
  // noticed here. An empty path skips the loop and fails here too.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
  return {};
}

std::string random_name_part(std::size_t length) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> raw(length);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The name only has to be unlikely to collide; O_EXCL makes it safe.
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& b : raw) b = static_cast<unsigned char>(fallback());
  }
  std::string out;
  out.reserve(length);
  // sizeof counts the terminating null, hence the 1 taken off, which leaves 36 characters: a byte
  // of 200 gives 200 % 36 = 20, the letter u.
  for (auto b : raw) out.push_back(alphabet[b % (sizeof alphabet - 1)]);
  return out;
}

namespace {

// 0 or the errno of the failure; nothing is left behind on failure.
int create_new_file(int dir, const char* path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::openat(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  // Returns before the cleanup below, so a file that already had this name is never unlinked.
  if (!fd) return errno;
  int err = 0;
  while (!bytes.empty() && err == 0) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n >= 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    else if (errno != EINTR) err = errno;
  }
  // Released before the close, so that the reset() below does not close the same number again,
  // which another thread may have been given meanwhile.
  if (err == 0 && ::close(fd.release()) != 0) err = errno;
  if (err != 0) {
    fd.reset();
    ::unlinkat(dir, path, 0);
  }
  return err;
}

}  // namespace

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  if (int err = create_new_file(AT_FDCWD, path.c_str(), bytes, mode); err != 0) return fail(errno_text(err));
  return {};
}

Status write_new_file_at(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
  if (int err = create_new_file(dir, name.c_str(), bytes, mode); err != 0) return fail(errno_text(err));
  return {};
}

Result<std::filesystem::path> write_private_temp(std::string_view prefix, std::string_view suffix,
                                                 std::string_view bytes, std::optional<std::filesystem::path> dir) {
  auto folder = dir ? *dir : temp_dir();
  // Only a taken name leads to a new random one, for at most 101 tries; any other error is
  // returned at once. The file is not removed here later: that is left to the caller.
  for (int attempt = 0;; ++attempt) {
    auto path = folder / (std::string(prefix) + random_name_part() + std::string(suffix));
    int err = create_new_file(AT_FDCWD, path.c_str(), bytes, 0600);
    if (err == 0) return path;
    if (err == EEXIST && attempt < 100) continue;
    return fail(errno_text(err));
  }
}

}  // namespace korv::files
