#pragma once
// The last step of a save that must keep the file itself (other links,
// another owner, attributes, a folder that takes no new name): the new
// content, already whole and flushed in a copy, written over the file. The
// file is locked across the write, so two copies of the program saving it
// do not mix their bytes, and the save's record says where the copy is, so
// the next start finishes a write a kill cut short.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "data/pending_saves.hpp"

namespace korv::file_browser {

// Writes `bytes` over the file `target` in place; `kept` holds them whole
// and goes once the file has them. A failure that may have changed the file
// says so and names `kept`, which then stays.
Status write_over(data::PendingSave& pending, const std::filesystem::path& target, std::string_view bytes,
                  const std::filesystem::path& kept);

}  // namespace korv::file_browser
