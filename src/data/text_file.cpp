#include "data/text_file.hpp"

#include <sys/stat.h>

#include "app/utf8_text.hpp"
#include "core/files.hpp"

namespace korv::data {

Result<std::optional<std::string>> read_text_if_exists(const std::filesystem::path& path) {
  auto bytes = files::read_file_if_exists(path);
  if (!bytes) return bytes;
  if (*bytes && !app::is_valid_utf8(**bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

Result<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes) return bytes;
  if (!app::is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string_view skip_byte_order_marks(std::string_view text) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

}  // namespace korv::data
