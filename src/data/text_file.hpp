#pragma once
// Reading the data folder's text files: UTF-8 checked, leading U+FEFF skipped
// where the format allows it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv::data {

inline constexpr std::string_view kNotUtf8 = "the file is not valid UTF-8 text";

// The whole file as UTF-8 text; nothing when it does not exist. Any other
// failure (a folder, no permission, bytes that are not UTF-8) is an error.
Result<std::optional<std::string>> read_text_if_exists(const std::filesystem::path& path);
// The same, a missing file being an error too.
Result<std::string> read_text(const std::filesystem::path& path);

// True when the path's metadata can be read (links followed).
bool path_exists(const std::filesystem::path& path);

// The text after any number of leading U+FEFF characters.
std::string_view skip_byte_order_marks(std::string_view text);

}  // namespace korv::data
