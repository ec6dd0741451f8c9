#include "data/kept_copies.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/process/unique_fd.hpp"
#include "data/pending_saves.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

// Each name is taken only when nothing has it: a rename that replaces
// nothing, or, where the file system takes no such flag, a new link then the
// old name's removal. Nothing at all when the name is taken (EEXIST) or the
// move cannot be made.
int move_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
  ::unlinkat(from_dir, from.c_str(), 0);
  return 0;
}

// The first free name of the form `first`, then "{first} (2)", ... in
// `to_dir`, the copy moved there; nothing when none could be taken.
std::optional<std::string> move_to_free_name(int from_dir, const std::string& from, int to_dir,
                                             const std::string& first) {
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = n == 1 ? first : fmt::format("{} ({})", first, n);
    const int err = move_noreplace(from_dir, from, to_dir, candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) break;
  }
  return std::nullopt;
}

}  // namespace

fs::path keep_copy(const fs::path& data_dir, int copy_dir, const fs::path& copy_folder, const std::string& copy_name,
                   bool beside, const std::string& file_name) {
  const fs::path at = copy_folder / copy_name;
  if (copy_dir < 0) return at;
  if (beside) {
    if (auto name = move_to_free_name(copy_dir, copy_name, copy_dir, file_name + ".recovered"))
      return copy_folder / *name;
  }
  if (data_dir.empty()) return at;
  const fs::path folder = data_dir / std::string(kRecoveredSavesFolder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return at;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return at;
  if (auto name = move_to_free_name(copy_dir, copy_name, dir.get(), file_name)) return folder / *name;
  return at;
}

}  // namespace korv::data
