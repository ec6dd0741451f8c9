#include "files/in_place_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "core/exit_gate.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "data/unfinished_write.hpp"
#include "data/write_lock.hpp"

namespace korv::file_browser {
namespace {

// Whether the file open at `file` holds exactly `bytes` now, read back through a descriptor of its own; nothing when the user
// may not read it. The write lock keeps out only copies of this program that
// share its data folder: another user's copy, or any other program, may have
// written the file at the same time.
std::optional<bool> holds_exactly(int file, std::string_view bytes) {
  process::UniqueFd reader(::open(fmt::format("/proc/self/fd/{}", file).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) return std::nullopt;
  struct stat st {};
  if (::fstat(reader.get(), &st) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
  std::string chunk(64 * 1024, '\0');
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(reader.get(), chunk.data(), chunk.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (got > bytes.size() - total || bytes.compare(total, got, chunk.data(), got) != 0) return false;
    total += got;
  }
  return total == bytes.size();
}

}  // namespace

Status write_over(data::PendingSave& pending, const HeldName& target, int file, std::string_view bytes,
                  const HeldName& kept) {
  auto unchanged = [&](const std::string& why) {
    ::unlinkat(kept.folder.get(), kept.name.c_str(), 0);
    return fail(why);
  };
  struct stat st {};
  if (::fstat(file, &st) != 0) return unchanged(errno_text(errno));
  // The copy holds the whole new content: a save cut short from here on
  // (while it waits for another copy's write, a quit's bound may pass) is
  // kept for the user at the next start. Unrecorded, it still goes on.
  const bool staged = pending.staged_at({target.folder.get(), target.folder_path, target.name},
                                        {kept.folder.get(), kept.folder_path, kept.name}, bytes);
  // Two writes over one file at once would leave a part of each: another
  // copy of the program writing it holds this lock until its write ends.
  auto lock = data::lock_write_in_place(st, target.name);
  if (!lock && staged && exit_gate::road_out_begun()) {
    // No page is left to hold the text: the next start keeps the copy and
    // says so, as for a save cut short.
    pending.keep_record();
    return fail("{} (the program is quitting: the next start keeps your text)", lock.error());
  }
  if (!lock) return unchanged(lock.error());
  auto written = files::overwrite_fd(file, bytes, [&](int, const struct stat& ready) -> Status {
    // Unrecorded (said on standard error), the write still goes on.
    (void)pending.writing_in_place_at({target.folder.get(), target.folder_path, target.name}, ready,
                                      {kept.folder.get(), kept.folder_path, kept.name}, bytes);
    return {};
  });
  // Kept where the user finds it: beside the file under a name that says
  // what it is, else among the data folder's recovered saves.
  auto keep = [&] {
    struct stat file_folder {}, copy_folder {};
    const bool beside = ::fstat(target.folder.get(), &file_folder) == 0 &&
                        ::fstat(kept.folder.get(), &copy_folder) == 0 && file_folder.st_dev == copy_folder.st_dev &&
                        file_folder.st_ino == copy_folder.st_ino;
    const auto at = data::keep_copy(pending.data_folder(), kept.folder.get(), kept.folder_path, kept.name, beside,
                                    target.name);
    if (!data::copy_moved(at, kept.folder_path, kept.name)) pending.keep_record();
    return utf8::utf8_lossy(at.native());
  };
  if (written) {
    // Read back while the record still names the copy: bytes of another
    // writer in the file mean this save's text is not there whole.
    if (holds_exactly(file, bytes) == false)
      return fail("{} was written by another program at the same time; your text is kept in {}",
                  utf8::utf8_lossy(target.path().native()), keep());
    ::unlinkat(kept.folder.get(), kept.name.c_str(), 0);
    return {};
  }
  if (!written.error().changed) return unchanged(written.error().message);
  return fail("{} (the file may be incomplete; its new content is kept in {})", written.error().message, keep());
}

}  // namespace korv::file_browser
