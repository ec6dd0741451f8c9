#include "files/in_place_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/utf8_text.hpp"
#include "core/files.hpp"
#include "data/unfinished_write.hpp"

namespace korv::file_browser {

Status write_over(data::PendingSave& pending, const HeldName& target, int file, std::string_view bytes,
                  const HeldName& kept) {
  auto written = files::overwrite_fd(file, target.name, bytes, [&](int, const struct stat& st) -> Status {
    // Unrecorded (said on standard error), the write still goes on.
    (void)pending.writing_in_place_at({target.folder.get(), target.folder_path, target.name}, st,
                                      {kept.folder.get(), kept.folder_path, kept.name}, bytes);
    return {};
  });
  if (written) {
    ::unlinkat(kept.folder.get(), kept.name.c_str(), 0);
    return {};
  }
  if (!written.error().changed) {
    ::unlinkat(kept.folder.get(), kept.name.c_str(), 0);
    return fail(std::move(written.error().message));
  }
  // Kept where the user finds it: beside the file under a name that says
  // what it is, else among the data folder's recovered saves.
  struct stat file_folder {}, copy_folder {};
  const bool beside = ::fstat(target.folder.get(), &file_folder) == 0 && ::fstat(kept.folder.get(), &copy_folder) == 0 &&
                      file_folder.st_dev == copy_folder.st_dev && file_folder.st_ino == copy_folder.st_ino;
  const auto at = data::keep_copy(pending.data_folder(), kept.folder.get(), kept.folder_path, kept.name, beside,
                                  target.name);
  return fail("{} (the file may be incomplete; its new content is kept in {})",
              written.error().message, app::utf8_lossy(at.native()));
}

}  // namespace korv::file_browser
