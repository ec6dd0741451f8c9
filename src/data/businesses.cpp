#include "data/businesses.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bounded_read.hpp"
#include "core/caller_path.hpp"
#include "core/dir_cursor.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/update_lock.hpp"
#include "core/sys_error.hpp"
#include "core/json.hpp"
#include "core/process/unique_fd.hpp"
#include "data/config_store.hpp"
#include "data/data_folder.hpp"
#include "data/pending_saves.hpp"
#include "data/text_file.hpp"

namespace korv::data {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kDefaultId = "default";
constexpr std::string_view kDefaultName = "My Business";
constexpr std::string_view kProfileTemplate = "# {} Business Profile\n\nEdit this profile in Settings to describe your business.\n";
constexpr std::array<std::string_view, 5> kLegacyFiles{
    "business-profile.md", "business-builder.json", "agents.json", "brand-guide.md", "brand-guide-draft.md",
};

std::filesystem::path registry_path(const std::filesystem::path& data) {
  store_door::read(Store::Businesses);
  return data / "businesses.json";
}

// The registry is read and written whole; one change at a time, whichever
// copy of the program makes it, so none is lost and no id is issued twice.
Result<files::UpdateLock> lock_registry(const std::filesystem::path& data) {
  return files::lock_for_update(registry_path(data));
}

Json registry_entry(std::string_view id, std::string_view name, Clock::time_point created) {
  return Json{{"createdAt", rfc3339_utc(created)}, {"id", id}, {"name", name}};
}

Json default_registry() { return Json::array({registry_entry(kDefaultId, kDefaultName, Clock::now())}); }

// The registry is written whole; readers see the old list or the new one.
// Behind a link at its name the file the link names is replaced, and the
// link stays, as the other stores do.
Status write_registry(const std::filesystem::path& data, const Json& list) {
  store_door::change(Store::Businesses);
  const std::string text = json::dump_pretty(list);
  if (auto fits = fits_read_bound("businesses.json", text); !fits) return fits;
  auto target = files::link_target(registry_path(data));
  if (!target) return fail(std::move(target.error()));
  return files::write_atomic(*target, text, 0600);
}

std::int64_t millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "biz_" and the creation time in milliseconds, moved on past any id that the
// registry, a folder or an earlier call of this process already has.
std::string new_business_id(const Json& list, const std::filesystem::path& data, Clock::time_point now) {
  static std::atomic<std::int64_t> last_issued{0};
  std::set<std::string, std::less<>> taken;
  for (const auto& entry : list) {
    if (entry.is_object()) {
      if (auto id = entry.find("id"); id != entry.end() && id->is_string()) taken.insert(id->get<std::string>());
    }
  }
  std::int64_t ms = std::max(millis(now), last_issued.load() + 1);
  for (;; ++ms) {
    std::string id = "biz_" + std::to_string(ms);
    if (taken.contains(id) || path_exists(data / "businesses" / id)) continue;
    last_issued.store(ms);
    return id;
  }
}

// The selected business from "config.json", read directly: "default" when
// the file is missing, damaged or names none.
std::string selected_business(const std::filesystem::path& data) {
  store_door::read(Store::Config);
  auto text = read_text_if_exists(data / "config.json");
  if (!text || !*text) return std::string(kDefaultId);
  auto value = json::parse(skip_byte_order_marks(**text));
  if (!value || !value->is_object()) return std::string(kDefaultId);
  auto it = value->find("activeBusinessId");
  if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::string(kDefaultId);
  }
  return it->get<std::string>();
}

}  // namespace

std::string rfc3339_utc(Clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  tm parts{};
  ::gmtime_r(&t, &parts);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

bool is_valid_business_id(std::string_view id) {
  return id != "." && id != ".." && id.find('/') == std::string_view::npos && paths::usable(id);
}

Result<std::filesystem::path> get_business_dir(const std::optional<std::string>& business_id) {
  auto data = data_dir();
  if (!data) return data;
  std::string id = business_id && !business_id->empty() ? *business_id : selected_business(*data);
  // Making the folder when it is missing leaves what it holds as it was: a read.
  store_door::read(Store::BusinessFiles);
  if (!is_valid_business_id(id)) return fail(std::string(kInvalidBusiness));
  auto dir = *data / "businesses" / id;
  if (auto made = files::create_dirs(dir); !made) return fail("Failed to create business dir: {}", made.error());
  return dir;
}

Result<std::string> list_businesses() {
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  auto path = registry_path(*data);
  if (!path_exists(path)) return json::dump(default_registry());
  auto text = read_text(path);
  if (!text) return fail("Failed to read businesses.json: {}", text.error());
  return std::move(*text);
}

Result<std::string> create_business(const std::string& name) {
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  // The lock file lives in the data folder.
  if (auto made = files::create_dirs(*data); !made) return fail("Failed to create business directory: {}", made.error());
  auto held = lock_registry(*data);
  if (!held) return fail(std::move(held.error()));
  auto path = registry_path(*data);
  Json list;
  if (!path_exists(path)) {
    list = default_registry();
  } else {
    auto text = read_text(path);
    if (!text) return fail("Failed to read businesses.json: {}", text.error());
    // A list that cannot be read is never replaced by one without its entries.
    auto entries = json::read<std::vector<Json>>(*text);
    if (!entries) return fail("Failed to parse businesses.json: {}", entries.error());
    list = Json(std::move(*entries));
  }
  auto now = Clock::now();
  std::string id = new_business_id(list, *data, now);
  Json entry = registry_entry(id, name, now);
  list.push_back(entry);

  auto dir = *data / "businesses" / id;
  if (auto made = files::create_dirs(dir.parent_path()); !made)
    return fail("Failed to create business directory: {}", made.error());
  // The folder is new, so a business the list never names leaves nothing,
  // not even when this is killed before the list takes it: the next start
  // removes the recorded folder unless the list was replaced since.
  store_door::change(Store::BusinessFiles);
  PendingSave pending(*data, dir);
  pending.will_make_folder(dir);
  if (auto made = files::create_dirs(dir); !made) return fail("Failed to create business directory: {}", made.error());
  if (struct stat made {}; ::lstat(dir.c_str(), &made) == 0) pending.made(dir, made);
  if (auto written = write_document(dir / "business-profile.md", fmt::format(fmt::runtime(kProfileTemplate), name));
      !written) {
    (void)files::remove_tree(dir);
    return fail("Failed to write default profile: {}", written.error());
  }
  // The file the list is written to: behind a link, the one it names.
  const auto list_file = files::link_target(registry_path(*data)).value_or(registry_path(*data));
  const auto list_folder = list_file.has_parent_path() ? list_file.parent_path() : std::filesystem::path(".");
  if (process::UniqueFd folder(::open(list_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); folder)
    pending.kept_once_replaced(folder.get(), list_folder, list_file.filename().native());
  if (auto written = write_registry(*data, list); !written) {
    (void)files::remove_tree(dir);
    return fail("Failed to write businesses.json: {}", written.error());
  }
  return json::dump(entry);
}

bool business_listed(const std::filesystem::path& data, std::string_view id) {
  auto text = read_text_if_exists(registry_path(data));
  // A list that cannot be read may name it: kept.
  if (!text) return true;
  if (!*text) return false;
  auto entries = json::read<std::vector<Json>>(**text);
  if (!entries) return true;
  return std::any_of(entries->begin(), entries->end(), [&](const Json& entry) {
    if (!entry.is_object()) return false;
    auto at = entry.find("id");
    return at != entry.end() && at->is_string() && at->get_ref<const std::string&>() == id;
  });
}

Result<std::string> rename_business(const std::string& business_id, const std::string& name) {
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  auto path = registry_path(*data);
  if (!path_exists(path)) return fail("businesses.json not found");
  auto held = lock_registry(*data);
  if (!held) return fail(std::move(held.error()));
  auto text = read_text(path);
  if (!text) return fail("Failed to read: {}", text.error());
  auto entries = json::read<std::vector<Json>>(*text);
  if (!entries) return fail("Failed to parse: {}", entries.error());
  for (auto& entry : *entries) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != business_id) continue;
    entry["name"] = name;
    if (auto written = write_registry(*data, Json(std::move(*entries))); !written) {
      return fail("Failed to write: {}", written.error());
    }
    return std::string("Renamed");
  }
  return fail("Business '{}' not found", business_id);
}

Result<std::string> set_active_business(const std::string& business_id) {
  // An id that can never name a business folder is refused before it is kept.
  if (!is_valid_business_id(business_id)) return fail(std::string(kInvalidBusiness));
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  auto updated = update_config_steps([&](Json& config) -> Status {
    // The selection alone does not make the data folder.
    if (!path_exists(*data)) return fail("Failed to write config: {}", errno_text(ENOENT));
    if (config.is_null()) config = Json::object();
    if (!config.is_object()) return fail(std::string(kConfigNotObject));
    config["activeBusinessId"] = business_id;
    return {};
  });
  if (!updated) {
    if (updated.error().step == ConfigStep::Write) return fail("Failed to write config: {}", updated.error().message);
    return fail(std::move(updated.error().message));
  }
  return std::string("Active business set");
}

Result<std::string> migrate_to_businesses() {
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  auto target = *data / "businesses" / std::string(kDefaultId);
  if (path_exists(target / ".migrated")) return std::string("Already migrated");
  if (auto made = files::create_dirs(target); !made) return fail("Failed to create default business dir: {}", made.error());

  std::vector<std::string> migrated;
  for (auto name : kLegacyFiles) {
    auto from = *data / std::string(name);
    auto to = target / std::string(name);
    if (!path_exists(from) || path_exists(to)) continue;
    auto bytes = files::read_regular_file(from, kMaxTextFileBytes);
    if (!bytes) continue;
    // Whole or not at all: a copy cut short would be kept as the document.
    if (write_document(to, *bytes)) migrated.emplace_back(name);
  }
  auto history = *data / "agent-history";
  if (path_exists(history) && !path_exists(target / "agent-history")) {
    if (copy_dir_recursive(history, target / "agent-history")) migrated.emplace_back("agent-history/");
  }
  (void)files::write_file(target / ".migrated",
                          fmt::format("Migrated {} files on {}", migrated.size(), rfc3339_utc(Clock::now())));
  if (auto held = lock_registry(*data); held && !path_exists(registry_path(*data))) {
    (void)write_registry(*data, default_registry());
  }
  return fmt::format("Migrated {} items: {}", migrated.size(), fmt::join(migrated, ", "));
}

}  // namespace korv::data
