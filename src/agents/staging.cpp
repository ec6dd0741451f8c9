#include "agents/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "app/spill.hpp"
#include "app/utf8_text.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"

namespace korv::agents {
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> staged_arg_sequence{1};

std::uint64_t epoch_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() > 0 ? static_cast<std::uint64_t>(ns.count()) : 0;
}

// Makes the missing folders of `dir`, each with mode 0700.
void make_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Nobody but this user may swap the staging folder or a file in it between
// the write and the Node program's read: the data folder must belong to this
// user, and the staging folder must be a real folder of this user that
// nobody else can write to. An errno-style reason when it is not so.
Status check_folders(const fs::path& data_dir, const fs::path& dir) {
  struct stat st {};
  const fs::path data = data_dir.empty() ? fs::path(".") : data_dir;  // an empty KORV_DATA_DIR: here
  if (::stat(data.c_str(), &st) != 0) return fail(errno_text(errno));
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another user", data.native());
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return fail("{} is open to other users", dir.native());
  return {};
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

fs::path staging_data_dir(const EnvLookup& env) {
  if (auto dir = env("KORV_DATA_DIR")) return fs::path(*dir);
  if (auto profile = env("USERPROFILE")) return fs::path(*profile) / ".korv";
  if (auto home = env("HOME")) return fs::path(*home) / ".korv";
  return files::temp_dir() / ".korv";
}

fs::path staging_dir(const EnvLookup& env) { return staging_data_dir(env) / "dispatch-staging"; }

StashedArg stash_large_arg(std::string_view text, std::string_view label, const EnvLookup& env) {
  if (text.size() <= STAGING_THRESHOLD) return {std::string(text), std::nullopt};
  const std::uint64_t nanos = epoch_nanos();
  const std::uint64_t sequence = staged_arg_sequence.fetch_add(1, std::memory_order_relaxed);
  const fs::path data_dir = staging_data_dir(env);
  const fs::path dir = data_dir / "dispatch-staging";
  make_private_dirs(dir);
  const fs::path path = dir / fmt::format("kv_{}_{}_{}_{}.tmp", label, ::getpid(), nanos, sequence);
  Status written = check_folders(data_dir, dir);
  if (written) written = files::write_new_file(path, text, 0600);
  if (!written) return {std::string(text), std::nullopt};
  return {std::string(SPILL_MARKER) + app::utf8_lossy(path.native()), path};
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
