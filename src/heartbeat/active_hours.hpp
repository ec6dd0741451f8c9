#pragma once
// The owner's active hours: the heartbeat runs cycles only inside them. The
// window comes from the heartbeat file's `activeHours` block, else from the
// owner's availability in "config.json" (09:00 to 18:00 unless set). Every
// doubt (no home folder, no or unreadable configuration, a time that does not
// parse) answers inside, so the heartbeat runs rather than falls silent.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv::heartbeat {

struct ActiveHours {
  std::string start;  // 'HH:MM', first minute of the window
  std::string end;    // 'HH:MM', last minute, included
  std::optional<std::string> timezone;  // kept; the window is always in local time
  std::optional<std::vector<std::uint32_t>> days_of_week;  // 1 Monday .. 7 Sunday
};

// The machine's local time of day, with the weekday (1 Monday .. 7 Sunday).
struct LocalTime {
  unsigned weekday = 1;
  unsigned hour = 0;
  unsigned minute = 0;
};
// The local time of an instant in the machine's time zone (TZ), and of now.
LocalTime local_time_at(std::time_t instant);
LocalTime local_now();

// "H:M" with one or more ASCII digits per part (a single leading "+"
// allowed) as minutes since midnight, wrapping in 32 bits; no range check.
std::optional<std::uint32_t> parse_time_minutes(std::string_view text);

bool is_within_active_hours(const std::optional<ActiveHours>& hours, const LocalTime& now);
bool is_within_active_hours(const std::optional<ActiveHours>& hours);

}  // namespace korv::heartbeat
