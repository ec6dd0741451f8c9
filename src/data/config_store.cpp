#include "data/config_store.hpp"

#include <sys/stat.h>

#include <mutex>

#include "core/files.hpp"
#include "core/set_aside.hpp"
#include "core/store_door.hpp"
#include "core/update_lock.hpp"
#include "core/utf8_text.hpp"
#include "data/text_file.hpp"

namespace korv::data {
namespace {

constexpr std::uintmax_t kGuardExistingOver = 200;
constexpr std::size_t kGuardNewUnder = 100;

// The guarded writer's lock within the process (its backups rotate under
// it): recursive so that an update's own write can take it again. Updates of
// "config.json" hold the file's update lock first, which other copies of the
// program on this home folder honour too.
std::recursive_mutex& config_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::filesystem::path companion(const std::filesystem::path& target, std::string_view extension) {
  auto path = target;
  path.replace_extension(extension);
  return path;
}

// A private copy that readers see whole or not at all; failures are the
// caller's to ignore.
Status copy_private(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = files::read_file(from);
  if (!bytes) return fail(std::move(bytes.error()));
  return files::write_atomic(to, *bytes, 0600);
}

std::expected<Json, ConfigUpdateError> load(const std::filesystem::path& path) {
  auto text = read_text_if_exists(path);
  if (!text) return std::unexpected(ConfigUpdateError{ConfigStep::Read, "Failed to read config file: " + text.error()});
  if (!*text) return Json::object();
  auto body = skip_byte_order_marks(**text);
  if (utf8::is_blank(body)) return Json::object();
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(ConfigUpdateError{ConfigStep::Parse, std::move(parsed.error())});
  return std::move(*parsed);
}

// `path` is the file a link at `name` leads to (or `name` itself).
Status write_value(const std::filesystem::path& name, const std::filesystem::path& path, const Json& value) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = files::create_dirs(parent); !made) return made;
  }
  return atomic_write_file(name, path, json::dump_pretty(value));
}

}  // namespace

Result<std::filesystem::path> get_config_path() {
  store_door::read(Store::Config);  // every reader of config.json finds it here
  auto dir = data_dir();
  if (!dir) return dir;
  return *dir / "config.json";
}

Result<Json> read_raw_config() {
  store_door::read(Store::Config);
  auto path = get_config_path();
  if (!path) return fail(std::move(path.error()));
  auto value = load(*path);
  if (value) return std::move(*value);
  // Readers take an unreadable file for an empty one; only updates refuse it.
  if (value.error().step == ConfigStep::Read) return Json::object();
  return fail(std::move(value.error().message));
}

Status write_raw_json(const Json& value) {
  store_door::change(Store::Config);
  auto path = get_config_path();
  if (!path) return fail(std::move(path.error()));
  auto held = files::lock_for_update(*path);
  if (!held) return fail(std::move(held.error()));
  std::lock_guard lock(config_mutex());
  auto target = files::link_target(*path);
  if (!target) return fail(std::move(target.error()));
  return write_value(*path, *target, value);
}

Status atomic_write_file(const std::filesystem::path& target, std::string_view bytes) {
  return atomic_write_file(target, target, bytes);
}

Status atomic_write_file(const std::filesystem::path& name, const std::filesystem::path& target,
                         std::string_view bytes) {
  if (auto fits = fits_read_bound(name.filename().native(), bytes); !fits) return fits;
  std::lock_guard lock(config_mutex());
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    auto existing = static_cast<std::uintmax_t>(st.st_size);
    if (existing > kGuardExistingOver && bytes.size() < kGuardNewUnder) {
      return fail("Config safety: refusing to overwrite {} bytes with {} bytes (likely corruption)", existing,
                  bytes.size());
    }
    // Beside the name the writer was given, named from it, whatever a link
    // there leads to: a backup never lands beside the link's target, over a
    // file of the user's there.
    auto first = companion(name, ".json.bak");
    if (path_exists(first)) (void)copy_private(first, companion(name, ".json.bak2"));
    (void)copy_private(target, first);
  }
  if (auto written = files::write_atomic_steps(target, bytes, 0600); !written) {
    if (written.error().step == files::AtomicWriteStep::Rename) {
      return fail("Failed to rename temp config: {}", written.error().message);
    }
    return fail("Failed to write temp config: {}", written.error().message);
  }
  return {};
}

std::expected<void, ConfigUpdateError> update_config_steps(const std::function<Status(Json&)>& change) {
  store_door::change(Store::Config);
  auto path = get_config_path();
  if (!path) return std::unexpected(ConfigUpdateError{ConfigStep::Read, std::move(path.error())});
  // Held from the read to the write, so no other writer's change, in this
  // process or in another copy, falls between them and is lost.
  auto held = files::lock_for_update(*path);
  if (!held) return std::unexpected(ConfigUpdateError{ConfigStep::Write, std::move(held.error())});
  std::lock_guard lock(config_mutex());
  // The file a link names is replaced, not the link, as the other stores do:
  // a user who keeps the file elsewhere behind a link keeps it there.
  auto target = files::link_target(*path);
  if (!target) return std::unexpected(ConfigUpdateError{ConfigStep::Read, "Failed to read config file: " + target.error()});
  const std::filesystem::path name = *path;
  path = std::move(*target);
  auto value = load(*path);
  if (!value && value.error().step == ConfigStep::Read && never_readable(*path)) {
    // No read can ever take it, so no update could replace it: it moves
    // aside unread.
    if (auto kept = files::set_aside(*path); !kept) {
      return std::unexpected(ConfigUpdateError{
          ConfigStep::Read, "Failed to read config file: could not set the unreadable copy aside: " + kept.error()});
    }
    value = Json::object();
  }
  if (!value) return std::unexpected(std::move(value.error()));
  const bool existed = path_exists(*path);
  const Json before = existed ? *value : Json();
  if (auto changed = change(*value); !changed) {
    return std::unexpected(ConfigUpdateError{ConfigStep::Change, std::move(changed.error())});
  }
  // An unchanged document is not written: every write pushes the backups
  // one step, and they must keep protecting against a bad save.
  if (existed && *value == before) return {};
  if (auto written = write_value(name, *path, *value); !written) {
    return std::unexpected(ConfigUpdateError{ConfigStep::Write, std::move(written.error())});
  }
  return {};
}

Status update_config(const std::function<Status(Json&)>& change) {
  auto done = update_config_steps(change);
  if (!done) return fail(std::move(done.error().message));
  return {};
}

void change_config_backups(const std::function<void(Json&)>& change) {
  store_door::change(Store::Config);
  auto path = get_config_path();
  if (!path) return;
  std::lock_guard lock(config_mutex());
  for (const char* extension : {".json.bak", ".json.bak2"}) {
    const auto backup = companion(*path, extension);
    if (!path_exists(backup)) continue;
    auto value = load(backup);
    if (!value || !value->is_object()) continue;
    const Json before = *value;
    change(*value);
    // Rewritten in place, with no backup of its own.
    if (*value != before) (void)files::write_atomic(backup, json::dump_pretty(*value), 0600);
  }
}

}  // namespace korv::data
