#include "files/in_place_save.hpp"

#include <unistd.h>

#include "app/utf8_text.hpp"
#include "core/files.hpp"

namespace korv::file_browser {

Status write_over(data::PendingSave& pending, const std::filesystem::path& target, std::string_view bytes,
                  const std::filesystem::path& kept) {
  auto written = files::overwrite_in_place(target, bytes, [&](int, const struct stat& st) -> Status {
    // Unrecorded (said on standard error), the write still goes on.
    (void)pending.writing_in_place(target, st, kept, bytes);
    return {};
  });
  if (written) {
    ::unlink(kept.c_str());
    return {};
  }
  if (!written.error().changed) {
    ::unlink(kept.c_str());
    return fail("Cannot write file: {}", written.error().message);
  }
  return fail("Cannot write file: {} (the file may be incomplete; its new content is kept in {})",
              written.error().message, app::utf8_lossy(kept.native()));
}

}  // namespace korv::file_browser
