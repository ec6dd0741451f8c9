#include "agents/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "node/spill.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"
#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/surrounding_places.hpp"
#include "core/sys_error.hpp"

namespace korv::agents {
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> staged_arg_sequence{1};

std::uint64_t epoch_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() > 0 ? static_cast<std::uint64_t>(ns.count()) : 0;
}

// Nobody but this user may swap the staging folder or a file in it between
// the write and the Node program's read: the data folder must belong to this
// user, and the staging folder must be a real folder of this user that
// nobody else can write to. Both are made (0700) and held on the resolver's
// walk, so a link of another user on the way is refused, and the file is
// written in the folder held. An errno-style reason when it is not so.
Result<files::HeldFolder> hold_folders(const fs::path& data_dir) {
  files::WalkDoor agents_own(Store::Agents);
  auto data = files::open_folder(data_dir.native(), files::OnTheWay::Make, 0700);
  if (!data) return std::unexpected(std::move(data.error()));
  struct stat st {};
  if (::fstat(data->fd.get(), &st) != 0) return fail(errno_text(errno));
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another user", data->path.native());
  if (::mkdirat(data->fd.get(), "dispatch-staging", 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  // The staging folder itself, not where a link there leads.
  if (::fstatat(data->fd.get(), "dispatch-staging", &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
  auto dir = files::open_folder_in(*data, "dispatch-staging");
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (::fstat(dir->fd.get(), &st) != 0) return fail(errno_text(errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return fail("{} is open to other users", dir->path.native());
  return dir;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

fs::path staging_data_dir(const EnvLookup& env) {
  // Only an absolute folder: a relative one is below the working folder,
  // which others may share, and would reach the Node program as relative.
  if (auto dir = places::judged_place("KORV_DATA_DIR", env("KORV_DATA_DIR"))) return *dir;
  auto home = data::home_folder();
  if (auto profile = data::profile_folder_of(env("USERPROFILE"), home ? std::optional(*home) : std::nullopt))
    return *profile / ".korv";
  return files::temp_dir() / ".korv";
}

fs::path staging_dir(const EnvLookup& env) { return staging_data_dir(env) / "dispatch-staging"; }

StashedArg stash_large_arg(std::string_view text, std::string_view label, const EnvLookup& env) {
  if (text.size() <= STAGING_THRESHOLD) return {std::string(text), std::nullopt};
  const std::uint64_t nanos = epoch_nanos();
  const std::uint64_t sequence = staged_arg_sequence.fetch_add(1, std::memory_order_relaxed);
  auto dir = hold_folders(staging_data_dir(env));
  if (!dir) return {std::string(text), std::nullopt};
  const std::string name = fmt::format("kv_{}_{}_{}_{}.tmp", label, ::getpid(), nanos, sequence);
  if (!files::write_new_file_at(dir->fd.get(), name, text, 0600)) return {std::string(text), std::nullopt};
  const fs::path path = dir->path / name;
  return {std::string(SPILL_MARKER) + utf8::utf8_lossy(path.native()), path};
}

node::ArgRoads StagedArg::roads(std::size_t index) const {
  if (stashed_.file) return {{index, node::Road::Reference}};
  return {};
}

void StagedArg::remove() {
  if (stashed_.file) {
    ::unlink(stashed_.file->c_str());
    stashed_.file.reset();
  }
}

}  // namespace korv::agents
