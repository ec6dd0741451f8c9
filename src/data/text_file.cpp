/*
 * Reads and writes whole text files under one size limit, so that the write checks and the read
 * checks agree. The readers differ in whether a missing file is an error and whether the bytes
 * must be UTF-8.
 */
#include "data/text_file.hpp"

#include <sys/stat.h>

#include "core/bounded_read.hpp"
#include "core/files.hpp"
#include "core/utf8_text.hpp"

namespace korv::data {

Result<std::optional<std::string>> read_bytes_if_exists(const std::filesystem::path& path, files::LastLink last_link) {
  auto bytes = files::read_regular_file(path, kMaxTextFileBytes, last_link);
  if (!bytes) {
    // A dangling link is missing too: open and stat both fail.
    if (bytes.error().fault == files::BoundedReadFault::Open && !path_exists(path)) return std::optional<std::string>();
    return fail(std::move(bytes.error().message));
  }
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_text_if_exists(const std::filesystem::path& path) {
  auto bytes = read_bytes_if_exists(path);
  // An error and a missing file pass through untouched; only bytes that were read are checked. An
  // empty file is present, not missing.
  if (bytes && *bytes && !utf8::is_valid_utf8(**bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

Result<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = files::read_regular_file(path, kMaxTextFileBytes);
  if (!bytes) return fail(std::move(bytes.error().message));
  if (!utf8::is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return std::move(*bytes);
}

Status write_document(const std::filesystem::path& path, std::string_view bytes, files::NameNotes* notes) {
  if (bytes.size() > kMaxTextFileBytes) return fail("Document is larger than {} bytes", kMaxTextFileBytes);
  return files::replace_file(path, bytes, 0600, notes);
}

Status fits_read_bound(std::string_view store, std::string_view bytes) {
  // The bound itself is allowed: 8388608 bytes pass, one more is refused.
  if (bytes.size() <= kMaxTextFileBytes) return {};
  return fail("{} would be larger than {} bytes, more than can be read back; nothing was saved", store,
              kMaxTextFileBytes);
}

// False for a dangling link too, and when a parent folder may not be searched.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool never_readable(const std::filesystem::path& path) {
  struct stat st {};
  // A path that cannot be examined answers false, so a missing document does not count as
  // unreadable.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxTextFileBytes;
}

// The result is a view into the caller's text and must not outlive it. Two marks before "x" make 7
// bytes, of which 1 is left.
std::string_view skip_byte_order_marks(std::string_view text) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

}  // namespace korv::data
