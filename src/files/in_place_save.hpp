#pragma once
// The last step of a save that must keep the file itself (other links,
// another owner, attributes, a folder that takes no new name): the new
// content, already whole and flushed in a copy, written over the file. The
// file's write lock (data/write_lock.hpp) is held across the write, so two
// copies of the program saving it do not mix their bytes, and the save's record says where the copy is, so
// the next start finishes a write a kill cut short.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/process/unique_fd.hpp"
#include "core/result.hpp"
#include "data/pending_saves.hpp"

namespace korv::file_browser {

// A file held by the folder it is in.
struct HeldName {
  process::UniqueFd folder;  // O_PATH will do
  std::filesystem::path folder_path;
  std::string name;
  std::filesystem::path path() const { return folder_path / name; }
};

// Writes `bytes` over the file open at `file` (for writing), named
// `target.name` in `target`'s folder; `kept` holds them whole and goes once
// the file has them. A failure that may have changed the file says so and
// names where `kept` then stays: beside the file as "{name}.recovered" (or
// "{name}.recovered (2)", ...) where its folder takes a new name, else in the
// data folder's "recovered-saves". The file is read back once the write is
// done (size and SHA-256): another writer's bytes in it (a copy of the
// program on another data folder, any other program) fail the save ("{file}
// was written by another program at the same time; your text is kept in
// {copy}") and keep `kept` the same way. Failures are the reason alone.
Status write_over(data::PendingSave& pending, const HeldName& target, int file, std::string_view bytes,
                  const HeldName& kept);

}  // namespace korv::file_browser
