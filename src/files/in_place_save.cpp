#include "files/in_place_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "app/utf8_text.hpp"
#include "core/files.hpp"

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
    return fail("Cannot write file: {}", written.error().message);
  }
  return fail("Cannot write file: {} (the file may be incomplete; its new content is kept in {})",
              written.error().message, app::utf8_lossy(kept.path().native()));
}

}  // namespace korv::file_browser
