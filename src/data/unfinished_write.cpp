#include "data/unfinished_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/utf8_text.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/sys_error.hpp"
#include "data/pending_saves.hpp"
#include "data/write_lock.hpp"
#include "platform/crypto.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;
using save_record::Entry;
using save_record::Kind;
namespace field = save_record;

// Up to `size` bytes from the start of the file.
std::optional<std::string> read_head(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) return std::nullopt;
  return bytes;
}

// The copy's bytes while it is still whole as recorded (its size and digest).
std::optional<std::string> whole_copy(int dir, const Entry& w) {
  if (dir < 0) return std::nullopt;
  UniqueFd fd(::openat(dir, w.fields[field::kCopyName].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      fmt::format("{}", st.st_size) != w.fields[field::kNewSize])
    return std::nullopt;
  auto bytes = read_head(fd.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes || crypto::sha256_hex(*bytes) != w.fields[field::kNewSha256]) return std::nullopt;
  return bytes;
}

// Whether the file is in a state that only the killed write can have left,
// so that writing the new content over it loses nothing:
//  - as recorded just before its first byte changed: size, modification and
//    change time all equal. Any write by anyone moves the change time, which
//    no program can set back, so the kill came before the write began and
//    the file holds its old content whole.
//  - the whole new content from its start, at the recorded size or the new
//    one: every byte of the write went in and only the truncate or the flush
//    was cut off; what follows is the old tail that the save was cutting.
// Anything else is kept for the user: a kill while the kernel was copying
// the bytes leaves a part that, without the old content, cannot be told
// from another program's write since.
bool only_this_write_changed_it(int fd, const struct stat& st, const Entry& w, std::string_view bytes) {
  const auto now = save_record::file_state(st);
  const bool unchanged = now[2] == w.fields[field::kSizeBefore] && now[3] == w.fields[field::kModifiedBefore] &&
                         now[4] == w.fields[field::kChangedBefore];
  if (unchanged) return true;
  if (static_cast<std::size_t>(st.st_size) < bytes.size()) return false;
  if (now[2] != w.fields[field::kSizeBefore] && now[2] != w.fields[field::kNewSize]) return false;
  return read_head(fd, bytes.size()) == bytes;
}

fs::path shown_path(const RecordFolders& folders, const Entry& w, std::size_t folder, std::size_t name) {
  return folders.path(w.fields[folder]) / w.fields[name];
}

// The copy moved from the data folder (or the temporary folder) to
// "recovered-saves" under the file's name, never over anything; where it
// ends up.
fs::path move_to_recovered(const fs::path& data_dir, int copy_dir, const Entry& w, const fs::path& at) {
  const fs::path folder = data_dir / std::string(kRecoveredSavesFolder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return at;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return at;
  const std::string& name = w.fields[field::kTargetName];
  for (int n = 1; n < 100; ++n) {
    const std::string candidate = n == 1 ? name : fmt::format("{} ({})", name, n);
    if (::renameat2(copy_dir, w.fields[field::kCopyName].c_str(), dir.get(), candidate.c_str(), RENAME_NOREPLACE) == 0)
      return folder / candidate;
    if (errno != EEXIST) break;
  }
  return at;
}

// Leaves the copy where the user finds it and names both on standard error.
SettledWrite keep(const fs::path& data_dir, const RecordFolders& folders, int copy_dir, const Entry& w,
                  std::string_view why) {
  const fs::path target = shown_path(folders, w, field::kTargetFolder, field::kTargetName);
  fs::path copy = shown_path(folders, w, field::kCopyFolder, field::kCopyName);
  // The save's temporary beside the file stays there; a copy in the data
  // folder's records would go with them.
  if (copy_dir >= 0 && w.fields[field::kCopyFolder] != w.fields[field::kTargetFolder])
    copy = move_to_recovered(data_dir, copy_dir, w, copy);
  std::fprintf(stderr, "[Files] A save of %s was cut short and the file may be incomplete (%.*s); its new content is kept in %s\n",
               app::utf8_lossy(target.native()).c_str(), static_cast<int>(why.size()), why.data(),
               app::utf8_lossy(copy.native()).c_str());
  return {.kept = std::pair(w.fields[field::kCopyFolder], w.fields[field::kCopyName])};
}

}  // namespace

SettledWrite settle_write_in_place(const fs::path& data_dir, int record_fd, const std::vector<Entry>& entries,
                                   RecordFolders& folders) {
  auto last = std::find_if(entries.rbegin(), entries.rend(), [](const Entry& e) { return e.kind == Kind::InPlace; });
  if (last == entries.rend()) return {};
  const Entry& w = *last;
  const int copy_dir = folders.fd(w.fields[field::kCopyFolder]);
  const auto bytes = whole_copy(copy_dir, w);
  if (!bytes) {
    // Not the content the save wrote (or gone): nothing to finish it with,
    // and whatever is at its name is left alone.
    const fs::path target = shown_path(folders, w, field::kTargetFolder, field::kTargetName);
    const fs::path copy = shown_path(folders, w, field::kCopyFolder, field::kCopyName);
    std::fprintf(stderr, "[Files] A save of %s was cut short and the file may be incomplete; its new content was not found whole in %s\n",
                 app::utf8_lossy(target.native()).c_str(), app::utf8_lossy(copy.native()).c_str());
    return {.kept = std::pair(w.fields[field::kCopyFolder], w.fields[field::kCopyName])};
  }
  const int target_dir = folders.fd(w.fields[field::kTargetFolder]);
  if (target_dir < 0) return keep(data_dir, folders, copy_dir, w, "its folder is not the one it was saved in");
  const std::string& name = w.fields[field::kTargetName];
  UniqueFd fd(::openat(target_dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return keep(data_dir, folders, copy_dir, w, errno_text(errno));
  const auto now = save_record::file_state(st);
  if (!S_ISREG(st.st_mode) || now[0] != w.fields[field::kDevice] || now[1] != w.fields[field::kInode])
    return keep(data_dir, folders, copy_dir, w, "another file has its name now");
  // Another copy saving it in place now: its own write settles it, and the
  // record waits for the next start.
  auto lock = lock_write_in_place(st, name, std::chrono::milliseconds(0));
  if (!lock) {
    std::fprintf(stderr, "[Files] A save of %s was cut short and is left for the next start: %s\n",
                 app::utf8_lossy(shown_path(folders, w, field::kTargetFolder, field::kTargetName).native()).c_str(),
                 lock.error().c_str());
    return {.later = true};
  }
  if (!only_this_write_changed_it(fd.get(), st, w, *bytes))
    return keep(data_dir, folders, copy_dir, w, "it has been written since");
  // Recorded again as it stands just before this write's first byte, so
  // that a kill during this write is judged as the first one was.
  auto record_again = [&](int, const struct stat& ready) -> Status {
    std::vector<std::string> again = w.fields;
    const auto state = save_record::file_state(ready);
    std::copy(state.begin(), state.end(), again.begin() + field::kDevice);
    if (!files::write_all(record_fd, save_record::encode(Kind::InPlace, again)) || ::fdatasync(record_fd) != 0)
      return fail("its record cannot be written");
    return {};
  };
  if (auto done = files::overwrite_fd(fd.get(), *bytes, record_again); !done)
    return keep(data_dir, folders, copy_dir, w, done.error().message);
  return {};  // the copy goes with the save's other names
}

}  // namespace korv::data
