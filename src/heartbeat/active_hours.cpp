#include "heartbeat/active_hours.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>

#include "core/bounded_read.hpp"
#include "core/caller_place.hpp"
#include "core/json.hpp"
#include "data/data_folder.hpp"
#include "data/text_file.hpp"

namespace korv::heartbeat {
namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool inside(std::uint32_t now, std::uint32_t start, std::uint32_t end) {
  if (start <= end) return start <= now && now <= end;
  return now >= start || now <= end;
}

bool inside_window(std::string_view start_text, std::string_view end_text, const LocalTime& now) {
  auto start = parse_time_minutes(start_text);
  auto end = parse_time_minutes(end_text);
  if (!start || !end) return true;
  return inside(now.hour * 60 + now.minute, *start, *end);
}

// The owner's availability from "config.json"; inside when it cannot be read.
bool inside_availability(const LocalTime& now) {
  // Found on the resolver's walk from the profile folder, never the
  // working folder: another user's link or FIFO on the way is not read.
  auto profile = data::profile_folder();
  if (!profile) return true;
  files::WalkDoor configs_own(Store::Config);
  auto opened = files::open_file_found((*profile / ".korv" / "config.json").native());
  if (!opened) return true;
  auto bytes = files::read_open_file(opened->get(), data::kMaxTextFileBytes);
  if (!bytes) return true;
  auto config = json::parse(*bytes);
  if (!config) return true;
  auto text_of = [&](const char* key, const char* fallback) -> std::string {
    if (config->is_object())
      if (auto it = config->find(key); it != config->end() && it->is_string()) return it->get<std::string>();
    return fallback;
  };
  return inside_window(text_of("availableFrom", "09:00"), text_of("availableTo", "18:00"), now);
}

}  // namespace

LocalTime local_time_at(std::time_t instant) {
  ::tzset();
  std::tm tm{};
  if (!::localtime_r(&instant, &tm)) return {};
  return LocalTime{.weekday = tm.tm_wday == 0 ? 7u : static_cast<unsigned>(tm.tm_wday),
                   .hour = static_cast<unsigned>(tm.tm_hour),
                   .minute = static_cast<unsigned>(tm.tm_min)};
}

LocalTime local_now() { return local_time_at(std::time(nullptr)); }

std::optional<std::uint32_t> parse_time_minutes(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto hours = parse_part(text.substr(0, colon));
  auto minutes = parse_part(text.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  return static_cast<std::uint32_t>(*hours * 60u + *minutes);
}

bool is_within_active_hours(const std::optional<ActiveHours>& hours, const LocalTime& now) {
  if (!hours) return inside_availability(now);
  if (hours->days_of_week) {
    const auto& days = *hours->days_of_week;
    if (std::find(days.begin(), days.end(), now.weekday) == days.end()) return false;
  }
  return inside_window(hours->start, hours->end, now);
}

bool is_within_active_hours(const std::optional<ActiveHours>& hours) { return is_within_active_hours(hours, local_now()); }

}  // namespace korv::heartbeat
