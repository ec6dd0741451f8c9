#include "node/dev_backup_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/files.hpp"
#include "core/store_door.hpp"
#include "data/data_folder.hpp"
#include "data/folder_copy.hpp"

namespace korv::node {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDevOff = "Dev mode not enabled";
constexpr std::string_view kNoHome = "Cannot determine home directory";

std::optional<fs::path> data_folder() {
  store_door::read(Store::DataFolder);
  auto home = data::home_folder();
  if (!home) return std::nullopt;
  return *home / ".korv";
}

// The second data folder, only as an absolute path: an empty or relative
// APPDATA would otherwise name a folder under the working folder.
std::optional<fs::path> appdata_folder() {
  auto dir = data::appdata_korv_dir();
  if (!dir || !dir->is_absolute()) return std::nullopt;
  return dir;
}

bool path_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The backup's marker: its `home`, else its "config.json" (older layout).
fs::path marker(const fs::path& backup) {
  fs::path home = backup / "home";
  return path_present(home) ? home : backup / "config.json";
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

bool is_dev_mode() {
  const char* value = std::getenv("KORV_DEV");
  return value && std::string_view(value) == "1";
}

Status reset_app_data() {
  auto data = data_folder();
  if (!data) return fail(std::string(kNoHome));
  if (is_dir(*data)) data::remove_dir_contents_except_dev_backup(*data);
  if (auto appdata = appdata_folder(); appdata && is_dir(*appdata))
    data::remove_dir_contents_except_dev_backup(*appdata);
  return {};
}

Status dev_backup_config() {
  if (!is_dev_mode()) return fail(std::string(kDevOff));
  auto data = data_folder();
  if (!data) return fail(std::string(kNoHome));
  const fs::path backup = *data / "dev-backup";

  // The new copy is made beside the old backup and takes its place only once
  // it is complete; its name ends in ".tmp", so the copy skips it.
  const fs::path staging = *data / ("dev-backup-" + files::random_name_part() + ".tmp");
  if (auto made = files::create_dirs(staging); !made) return fail("Failed to create backup dir: {}", made.error());
  std::error_code ec;
  if (auto copied = data::copy_dir_recursive_dev_backup(*data, staging / "home"); !copied) {
    remove_quietly(staging);
    return fail("Failed to backup home .korv: {}", copied.error());
  }
  if (auto appdata = appdata_folder(); appdata && path_present(*appdata)) {
    if (auto copied = data::copy_dir_recursive_dev_backup(*appdata, staging / "appdata"); !copied) {
      remove_quietly(staging);
      return fail("Failed to backup appdata .korv: {}", copied.error());
    }
  }

  std::optional<fs::path> old;
  if (path_present(backup) || fs::is_symlink(fs::symlink_status(backup, ec))) {
    old = *data / ("dev-backup-old-" + files::random_name_part() + ".tmp");
    fs::rename(backup, *old, ec);
    if (ec) {
      remove_quietly(staging);
      return fail("Failed to clear old backup: {}", ec.message());
    }
  }
  fs::rename(staging, backup, ec);
  if (ec) {
    std::error_code back;
    if (old) fs::rename(*old, backup, back);
    remove_quietly(staging);
    return fail("Failed to create backup dir: {}", ec.message());
  }
  if (old) remove_quietly(*old);
  return {};
}

Status dev_restore_config() {
  if (!is_dev_mode()) return fail(std::string(kDevOff));
  auto data = data_folder();
  if (!data) return fail(std::string(kNoHome));
  const fs::path backup = *data / "dev-backup";
  if (!path_present(backup)) return fail("No dev backup found");

  if (path_present(backup / "home")) {
    if (auto made = files::create_dirs(*data); !made) return fail("Failed to create home .korv: {}", made.error());
    data::remove_dir_contents_except_dev_backup(*data);
    if (auto copied = data::copy_dir_recursive_dev_backup(backup / "home", *data); !copied)
      return fail("Failed to restore home .korv: {}", copied.error());
  } else if (auto copied = data::copy_dir_recursive_dev_backup(backup, *data); !copied) {
    return fail("Failed to restore legacy dev backup: {}", copied.error());
  }

  auto appdata = appdata_folder();
  if (appdata && path_present(backup / "appdata")) {
    if (auto made = files::create_dirs(*appdata); !made) return fail("Failed to create appdata .korv: {}", made.error());
    data::remove_dir_contents_except_dev_backup(*appdata);
    if (auto copied = data::copy_dir_recursive_dev_backup(backup / "appdata", *appdata); !copied)
      return fail("Failed to restore appdata .korv: {}", copied.error());
  }
  return {};
}

bool dev_has_backup() {
  if (!is_dev_mode()) return false;
  auto data = data_folder();
  if (!data) return false;
  const fs::path backup = *data / "dev-backup";
  return path_present(backup / "home") || path_present(backup / "config.json");
}

Result<OrderedJson> dev_backup_info() {
  if (!is_dev_mode()) return fail(std::string(kDevOff));
  auto data = data_folder();
  if (!data) return fail(std::string(kNoHome));
  const fs::path mark = marker(*data / "dev-backup");
  OrderedJson info = OrderedJson::object();
  if (!path_present(mark)) {
    info["exists"] = false;
    return info;
  }
  struct stat st {};
  if (::stat(mark.c_str(), &st) != 0) return fail(std::string(std::strerror(errno)));
  const long long seconds = st.st_mtim.tv_sec;
  info["exists"] = true;
  info["modifiedUnix"] = seconds > 0 ? static_cast<std::uint64_t>(seconds) : std::uint64_t{0};
  return info;
}

}  // namespace korv::node
