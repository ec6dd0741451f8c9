#include "scheduling/calendar.hpp"

#include <mutex>

#include "core/files.hpp"
#include "core/store_door.hpp"

namespace korv::scheduling {

Status sync_calendar_entries(std::vector<Json> entries) {
  store_door::change(Store::Schedules);
  auto home = files::home_dir();
  if (!home) return fail("Could not resolve the user home directory");
  const auto dir = *home / ".korv";
  if (auto made = files::create_dirs(dir); !made) return fail("Failed to create calendar data directory: {}", made.error());
  std::string text;
  try {
    text = json::dump_pretty(Json(std::move(entries)));
  } catch (const std::exception& e) {
    return fail("Failed to serialize calendar entries: {}", e.what());
  }
  static std::mutex write_mutex;
  std::lock_guard lock(write_mutex);
  if (auto written = files::write_atomic(dir / "calendar-entries.json", text); !written)
    return fail("Failed to save calendar entries: {}", written.error());
  return {};
}

}  // namespace korv::scheduling
