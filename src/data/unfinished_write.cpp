#include "data/unfinished_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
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

// Up to `size` bytes from `at` into `out`; how many were read.
std::size_t read_head_at(int fd, std::size_t at, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Exactly `size` bytes from the start of the file, or nothing.
std::optional<std::string> read_head(int fd, std::size_t size) {
  std::string bytes;
  if (read_head_at(fd, 0, size, bytes) != size) return std::nullopt;
  return bytes;
}

// The bytes of `name` in `dir` while they are whole as recorded (their size
// and digest).
std::optional<std::string> whole_as(int dir, const std::string& name, const std::string& size,
                                    const std::string& sha256) {
  if (dir < 0) return std::nullopt;
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || fmt::format("{}", st.st_size) != size)
    return std::nullopt;
  auto bytes = read_head(fd.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes || crypto::sha256_hex(*bytes) != sha256) return std::nullopt;
  return bytes;
}

// The same for the copy of the write in place `w`.
std::optional<std::string> whole_at(int dir, const std::string& name, const Entry& w) {
  return whole_as(dir, name, w.fields[field::kNewSize], w.fields[field::kNewSha256]);
}

std::optional<std::string> whole_copy(int dir, const Entry& w) { return whole_at(dir, w.fields[field::kCopyName], w); }

// The kept names, first to last: "{stem}{tail}", then "{stem}{tail} (2)",
// ..., the stem cut (at a character's start) where the whole would not fit
// in a name.
constexpr int kKeptNames = 1000;
std::string kept_name(std::string_view stem, std::string_view tail, int n) {
  constexpr std::size_t kNameMax = 255;
  const std::string number = n == 1 ? std::string() : fmt::format(" ({})", n);
  const std::size_t room = kNameMax - tail.size() - number.size();
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  return fmt::format("{}{}{}", stem, tail, number);
}

// Where a start killed after it kept the copy, before its record went, left
// it: the first kept name (beside the file, else in "recovered-saves") that
// holds the copy whole.
std::optional<fs::path> kept_before(const fs::path& data_dir, const RecordFolders& folders, int copy_dir,
                                    const Entry& w) {
  const std::string& file_name = w.fields[field::kTargetName];
  auto first_whole = [&](int dir, std::string_view tail) -> std::optional<std::string> {
    for (int n = 1; n < kKeptNames; ++n) {
      std::string name = kept_name(file_name, tail, n);
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        break;
      }
      if (whole_at(dir, name, w)) return name;
    }
    return std::nullopt;
  };
  if (copy_dir >= 0 && w.fields[field::kCopyFolder] == w.fields[field::kTargetFolder]) {
    if (auto name = first_whole(copy_dir, ".recovered")) return folders.path(w.fields[field::kCopyFolder]) / *name;
  }
  if (data_dir.empty()) return std::nullopt;
  const fs::path folder = data_dir / std::string(kRecoveredSavesFolder);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::nullopt;
  if (auto name = first_whole(dir.get(), "")) return folder / *name;
  return std::nullopt;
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

std::string shown(const fs::path& path) { return utf8::utf8_lossy(path.native()); }

std::optional<std::size_t> number(std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Whether the file holds exactly the recorded new content (its size and
// SHA-256): the write went through and only its record's removal was cut off.
bool holds_new_content(int fd, const struct stat& st, const Entry& w) {
  if (fmt::format("{}", st.st_size) != w.fields[field::kNewSize]) return false;
  auto now = read_head(fd, static_cast<std::size_t>(st.st_size));
  return now && crypto::sha256_hex(*now) == w.fields[field::kNewSha256];
}

// How many bytes from the file's start are the new content's.
std::size_t new_bytes_at_start(int fd, std::string_view bytes) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto got = read_head_at(fd, at, std::min(kPiece, bytes.size() - at), piece);
    std::size_t same = 0;
    while (same < got && piece[same] == bytes[at + same]) ++same;
    at += same;
    if (same < got || got == 0) break;
  }
  return at;
}

// Why the file is not what the save would finish: a write cut inside its own
// bytes leaves the file at its size before (or grown only as far as the new
// bytes went) beginning with part of the new content.
std::string why_changed(int fd, const struct stat& st, const Entry& w, std::string_view bytes) {
  const std::size_t head = new_bytes_at_start(fd, bytes);
  const auto before = number(w.fields[field::kSizeBefore]);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (head > 0 && before && (size == *before || (size == head && head > *before)))
    return fmt::format("its write was cut short after {} of its {} bytes", head, bytes.size());
  return "it has been written since";
}

// Leaves the copy where the user finds it and names both on standard error.
SettledWrite keep(const fs::path& data_dir, const RecordFolders& folders, int copy_dir, const Entry& w,
                  std::string_view why) {
  const fs::path target = shown_path(folders, w, field::kTargetFolder, field::kTargetName);
  const bool beside = w.fields[field::kCopyFolder] == w.fields[field::kTargetFolder];
  const fs::path copy = keep_copy(data_dir, copy_dir, folders.path(w.fields[field::kCopyFolder]),
                                  w.fields[field::kCopyName], beside, w.fields[field::kTargetName]);
  std::fprintf(stderr, "[Files] A save of %s was cut short and the file may be incomplete (%.*s); its new content is kept in %s\n",
               shown(target).c_str(), static_cast<int>(why.size()), why.data(), shown(copy).c_str());
  // Under its new name it is no name of the record's; under the old it stays,
  // and so does the record, which keeps it from the data folder's sweeps.
  return {.kept = std::pair(w.fields[field::kCopyFolder], w.fields[field::kCopyName]),
          .keep_record = !copy_moved(copy, folders.path(w.fields[field::kCopyFolder]), w.fields[field::kCopyName]),
          .kept_for_user = std::pair(target, copy)};
}

// A save whose copy held its whole new content, cut short before its write
// began (the last entry `s`, Staged): the file keeps its earlier content, and
// the copy is kept where the user finds it, as a write cut short keeps it.
// A copy gone (its save removed it) goes by the record's other rules,
// without a line. One that is no longer whole (changed since) is not that
// content: left where it is and named, as a write in place's copy is.
SettledWrite settle_staged(const fs::path& data_dir, const Entry& s, RecordFolders& folders, bool target_was_absent) {
  const char* before = target_was_absent ? "which did not exist before" : "which keeps its earlier content";
  const int copy_dir = folders.fd(s.fields[field::kStagedCopyFolder]);
  const std::string& copy_name = s.fields[field::kStagedCopyName];
  const fs::path target = shown_path(folders, s, field::kStagedTargetFolder, field::kStagedTargetName);
  if (!whole_as(copy_dir, copy_name, s.fields[field::kStagedSize], s.fields[field::kStagedSha256])) {
    struct stat st {};
    if (copy_dir < 0 || ::fstatat(copy_dir, copy_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    std::fprintf(stderr,
                 "[Files] A save of %s was cut short before it wrote the file, %s; its new content was not found "
                 "whole in %s, which is left as it is\n",
                 shown(target).c_str(), before,
                 shown(shown_path(folders, s, field::kStagedCopyFolder, field::kStagedCopyName)).c_str());
    return {.kept = std::pair(s.fields[field::kStagedCopyFolder], copy_name)};
  }
  const fs::path copy_folder = folders.path(s.fields[field::kStagedCopyFolder]);
  const bool beside = s.fields[field::kStagedCopyFolder] == s.fields[field::kStagedTargetFolder];
  const fs::path kept_at = keep_copy(data_dir, copy_dir, copy_folder, copy_name, beside, s.fields[field::kStagedTargetName]);
  std::fprintf(stderr, "[Files] A save of %s was cut short before it wrote the file, %s; its new content is kept in %s\n",
               shown(target).c_str(), before, shown(kept_at).c_str());
  return {.kept = std::pair(s.fields[field::kStagedCopyFolder], copy_name),
          .keep_record = !copy_moved(kept_at, copy_folder, copy_name),
          .kept_for_user = std::pair(target, kept_at)};
}

}  // namespace

void say_write_in_place_waits(const std::vector<Entry>& entries, const RecordFolders& folders,
                              const RecordFolders::Unreachable& away) {
  auto last = std::find_if(entries.rbegin(), entries.rend(), [](const Entry& e) { return e.kind == Kind::InPlace; });
  if (last == entries.rend()) return;
  std::fprintf(stderr,
               "[Files] A save of %s that was cut short waits for the folder %s, which cannot be opened now (%s: it may "
               "have been renamed or removed, or its disk is not mounted); its new content is in %s, and the next "
               "start looks again\n",
               shown(shown_path(folders, *last, field::kTargetFolder, field::kTargetName)).c_str(),
               shown(away.path).c_str(), errno_text(away.error).c_str(),
               shown(shown_path(folders, *last, field::kCopyFolder, field::kCopyName)).c_str());
}

SettledWrite settle_write_in_place(const fs::path& data_dir, int record_fd, const std::vector<Entry>& entries,
                                   RecordFolders& folders) {
  auto last = std::find_if(entries.rbegin(), entries.rend(), [](const Entry& e) { return e.kind == Kind::InPlace; });
  if (last == entries.rend()) {
    auto staged = std::find_if(entries.rbegin(), entries.rend(), [](const Entry& e) { return e.kind == Kind::Staged; });
    if (staged == entries.rend()) return {};
    const bool absent = std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.kind == Kind::TargetWasAbsent; });
    return settle_staged(data_dir, *staged, folders, absent);
  }
  const Entry& w = *last;
  const SettledWrite kept{.kept = std::pair(w.fields[field::kCopyFolder], w.fields[field::kCopyName])};
  const fs::path target = shown_path(folders, w, field::kTargetFolder, field::kTargetName);
  const fs::path copy = shown_path(folders, w, field::kCopyFolder, field::kCopyName);
  const int copy_dir = folders.fd(w.fields[field::kCopyFolder]);
  const int target_dir = folders.fd(w.fields[field::kTargetFolder]);
  auto not_whole = [&] {
    // Kept already by a start that was killed before the record went: said
    // again, and the record goes.
    if (auto earlier = kept_before(data_dir, folders, copy_dir, w)) {
      std::fprintf(stderr, "[Files] A save of %s was cut short and the file may be incomplete; its new content is kept in %s\n",
                   shown(target).c_str(), shown(*earlier).c_str());
      return SettledWrite{};
    }
    // Not the content the save wrote (or gone): nothing to finish it with,
    // and whatever is at its name is left alone.
    std::fprintf(stderr, "[Files] A save of %s was cut short and the file may be incomplete; its new content was not found whole in %s\n",
                 shown(target).c_str(), shown(copy).c_str());
    return kept;
  };
  auto keep_whole = [&](std::string_view why) {
    return whole_copy(copy_dir, w) ? keep(data_dir, folders, copy_dir, w, why) : not_whole();
  };
  if (target_dir < 0) {
    // Another folder stands at its path: the one the save began in was
    // renamed or replaced since, and where it is now is not known.
    const auto why = "its folder is another folder now: the one it was saved in was renamed or replaced since";
    if (w.fields[field::kCopyFolder] != w.fields[field::kTargetFolder])
      return whole_copy(copy_dir, w) ? keep(data_dir, folders, copy_dir, w, why) : not_whole();
    // Beside the file, the copy went with the folder, where it is not looked
    // at: it is as the kill left it.
    std::fprintf(stderr, "[Files] A save of %s was cut short and the file may be incomplete (%s); its new content is "
                         "kept beside it as %s in that folder\n",
                 shown(target).c_str(), why, shown(w.fields[field::kCopyName]).c_str());
    return kept;
  }
  const std::string& name = w.fields[field::kTargetName];
  UniqueFd fd(::openat(target_dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return keep_whole(errno_text(errno));
  const auto now = save_record::file_state(st);
  if (!S_ISREG(st.st_mode) || now[0] != w.fields[field::kDevice] || now[1] != w.fields[field::kInode])
    return keep_whole("another file has its name now");
  // Another copy saving it in place now: its own write settles it, and the
  // record waits for the next start.
  auto lock = lock_write_in_place(st, name, std::chrono::milliseconds(0));
  if (!lock) {
    std::fprintf(stderr, "[Files] A save of %s was cut short and is left for the next start: %s\n",
                 utf8::utf8_lossy(shown_path(folders, w, field::kTargetFolder, field::kTargetName).native()).c_str(),
                 lock.error().c_str());
    return {.later = true};
  }
  // Judged under the lock, so that no other copy's write is mistaken for
  // this one's.
  if (holds_new_content(fd.get(), st, w)) return {};  // done; the copy goes with the save's other names
  const auto bytes = whole_copy(copy_dir, w);
  if (!bytes) return not_whole();
  if (!only_this_write_changed_it(fd.get(), st, w, *bytes))
    return keep(data_dir, folders, copy_dir, w, why_changed(fd.get(), st, w, *bytes));
  // Recorded again as it stands just before this write's first byte, so
  // that a kill during this write is judged as the first one was. No room is
  // taken first: the save took it before the state it recorded, and taking
  // it again would move the file's change time before this entry, so that a
  // start killed in between would leave a file that reads as written since.
  auto record_again = [&](int, const struct stat& ready) -> Status {
    std::vector<std::string> again = w.fields;
    const auto state = save_record::file_state(ready);
    std::copy(state.begin(), state.end(), again.begin() + field::kDevice);
    if (!files::write_all(record_fd, save_record::encode(Kind::InPlace, again)) || ::fdatasync(record_fd) != 0)
      return fail("its record cannot be written");
    return {};
  };
  if (auto done = files::overwrite_fd(fd.get(), *bytes, record_again, files::RoomTaken::Before); !done)
    return keep(data_dir, folders, copy_dir, w, done.error().message);
  return {};  // the copy goes with the save's other names
}

namespace {

// Whether `a` in `a_dir` and `b` in `b_dir` are two names of one file.
bool same_file(int a_dir, const std::string& a, int b_dir, const std::string& b) {
  struct stat x {}, y {};
  return ::fstatat(a_dir, a.c_str(), &x, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(b_dir, b.c_str(), &y, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(x.st_mode) && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// The first free kept name of `stem` and `tail` (kept_name) in `to_dir`, the
// copy moved there; nothing when none could be taken. A name
// that already is the copy (a start killed between the new link and the old
// name's removal, where the file system takes no rename flag) is its place:
// only the old name goes.
std::optional<std::string> move_to_free_name(int from_dir, const std::string& from, int to_dir,
                                             const std::string& stem, std::string_view tail) {
  for (int n = 1; n < kKeptNames; ++n) {
    std::string candidate = kept_name(stem, tail, n);
    const int err = files::rename_no_replace_at(from_dir, from, to_dir, candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) break;
    if (same_file(from_dir, from, to_dir, candidate)) {
      ::unlinkat(from_dir, from.c_str(), 0);
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

bool copy_moved(const fs::path& kept_at, const fs::path& copy_folder, const std::string& copy_name) {
  return kept_at != copy_folder / copy_name;
}

fs::path keep_copy(const fs::path& data_dir, int copy_dir, const fs::path& copy_folder, const std::string& copy_name,
                   bool beside, const std::string& file_name) {
  const fs::path at = copy_folder / copy_name;
  if (copy_dir < 0) return at;
  if (beside) {
    if (auto name = move_to_free_name(copy_dir, copy_name, copy_dir, file_name, ".recovered"))
      return copy_folder / *name;
  }
  if (data_dir.empty()) return at;
  const fs::path folder = data_dir / std::string(kRecoveredSavesFolder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return at;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return at;
  if (auto name = move_to_free_name(copy_dir, copy_name, dir.get(), file_name, "")) return folder / *name;
  return at;
}

}  // namespace korv::data
