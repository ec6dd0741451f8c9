#pragma once
// Reading the data folder's text files: UTF-8 checked, leading U+FEFF skipped
// where the format allows it; writing its documents whole. Only a regular file is read, opened without
// blocking (a FIFO in a document's place fails at once, "Not a regular
// file"), and never more than kMaxTextFileBytes of it: a text file of any
// size would otherwise be read whole, on the event loop.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bounded_read.hpp"
#include "core/files.hpp"
#include "core/result.hpp"

namespace korv::data {

inline constexpr std::string_view kNotUtf8 = "the file is not valid UTF-8 text";

// The bound of every read here ("File is larger than 8388608 bytes"), and of
// what a document save writes, so that what is saved can be read back.
inline constexpr std::size_t kMaxTextFileBytes = 8 * 1024 * 1024;

// The whole file's bytes, unchecked; nothing when it does not exist (a
// dangling link included, unless links at the last name are refused: then
// any link there fails, "Is a symbolic link"). Any other failure is an error.
Result<std::optional<std::string>> read_bytes_if_exists(const std::filesystem::path& path,
                                                        files::LastLink last_link = files::LastLink::Follow);
// The whole file as UTF-8 text; nothing when it does not exist. Any other
// failure (a folder, a FIFO, no permission, too large, bytes that are not
// UTF-8) is an error.
Result<std::optional<std::string>> read_text_if_exists(const std::filesystem::path& path);
// The same, a missing file being an error too.
Result<std::string> read_text(const std::filesystem::path& path);

// Replaces the document with `bytes` through files::replace_file (a save
// that fails or is cut short by a crash leaves the old document whole; links
// followed, a new file private). More than kMaxTextFileBytes is refused
// ("Document is larger than 8388608 bytes"): it could not be read back.
Status write_document(const std::filesystem::path& path, std::string_view bytes, files::NameNotes* notes = nullptr);
// The same bound for a store written whole (a list, a settings document):
// more than kMaxTextFileBytes is refused, "{store} would be larger than
// 8388608 bytes, more than can be read back; nothing was saved", so what is
// stored always reads back.
Status fits_read_bound(std::string_view store, std::string_view bytes);

// True when the path's metadata can be read (links followed).
bool path_exists(const std::filesystem::path& path);

// True when no read can ever take the document at the path as it stands: it
// is no regular file (a FIFO, a folder, a device) or holds more than
// kMaxTextFileBytes (links followed). A save cannot replace it by reading
// it, so it moves such a document aside unread (renaming needs no read).
bool never_readable(const std::filesystem::path& path);

// The text after any number of leading U+FEFF characters.
std::string_view skip_byte_order_marks(std::string_view text);

}  // namespace korv::data
