#include "files/in_place_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/utf8_text.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"
#include "data/unfinished_write.hpp"
#include "data/write_lock.hpp"

namespace korv::file_browser {

Status write_over(data::PendingSave& pending, const HeldName& target, int file, std::string_view bytes,
                  const HeldName& kept) {
  auto unchanged = [&](const std::string& why) {
    ::unlinkat(kept.folder.get(), kept.name.c_str(), 0);
    return fail(why);
  };
  struct stat st {};
  if (::fstat(file, &st) != 0) return unchanged(errno_text(errno));
  // Two writes over one file at once would leave a part of each: another
  // copy of the program writing it holds this lock until its write ends.
  auto lock = data::lock_write_in_place(st, target.name);
  if (!lock) return unchanged(lock.error());
  auto written = files::overwrite_fd(file, bytes, [&](int, const struct stat& ready) -> Status {
    // Unrecorded (said on standard error), the write still goes on.
    (void)pending.writing_in_place_at({target.folder.get(), target.folder_path, target.name}, ready,
                                      {kept.folder.get(), kept.folder_path, kept.name}, bytes);
    return {};
  });
  if (written) {
    ::unlinkat(kept.folder.get(), kept.name.c_str(), 0);
    return {};
  }
  if (!written.error().changed) return unchanged(written.error().message);
  // Kept where the user finds it: beside the file under a name that says
  // what it is, else among the data folder's recovered saves.
  struct stat file_folder {}, copy_folder {};
  const bool beside = ::fstat(target.folder.get(), &file_folder) == 0 && ::fstat(kept.folder.get(), &copy_folder) == 0 &&
                      file_folder.st_dev == copy_folder.st_dev && file_folder.st_ino == copy_folder.st_ino;
  const auto at = data::keep_copy(pending.data_folder(), kept.folder.get(), kept.folder_path, kept.name, beside,
                                  target.name);
  if (!data::copy_moved(at, kept.folder_path, kept.name)) pending.keep_record();
  return fail("{} (the file may be incomplete; its new content is kept in {})",
              written.error().message, app::utf8_lossy(at.native()));
}

}  // namespace korv::file_browser
