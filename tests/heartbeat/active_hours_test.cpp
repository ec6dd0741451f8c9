// The active-hours window at driven local times, from a block and from the
// owner's availability in "config.json".
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "heartbeat/active_hours.hpp"
#include "support/temp_dir.hpp"

namespace korv::heartbeat {
namespace {

LocalTime at(unsigned weekday, unsigned hour, unsigned minute) { return {weekday, hour, minute}; }

TEST(ActiveHours, ParseTimeMinutes) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"09:00", 540}, {"9:5", 545}, {"+9:05", 545}, {"24:00", 1440}, {"25:99", 1599}, {"0:0", 0},
      {"9", std::nullopt}, {"09:00:00", std::nullopt}, {"0900", std::nullopt}, {" 09:00", std::nullopt},
      {"-1:00", std::nullopt}, {"++9:00", std::nullopt}, {":30", std::nullopt}, {"9:", std::nullopt},
      {"4294967296:00", std::nullopt}, {"", std::nullopt},
      // Wraps in 32 bits.
      {"71582789:0", 71582789u * 60u},
  };
  for (const auto& [text, minutes] : cases) EXPECT_EQ(parse_time_minutes(text), minutes) << text;
}

TEST(ActiveHours, BlockWindows) {
  auto block = [](std::string start, std::string end, std::optional<std::vector<std::uint32_t>> days = {}) {
    return std::optional<ActiveHours>(ActiveHours{std::move(start), std::move(end), "Mars/Olympus", std::move(days)});
  };
  struct Case {
    std::optional<ActiveHours> hours;
    LocalTime now;
    bool inside;
  };
  const Case cases[] = {
      {block("09:00", "17:00"), at(3, 9, 0), true},
      {block("09:00", "17:00"), at(3, 17, 0), true},
      {block("09:00", "17:00"), at(3, 8, 59), false},
      {block("09:00", "17:00"), at(3, 17, 1), false},
      {block("22:00", "06:00"), at(3, 23, 30), true},
      {block("22:00", "06:00"), at(3, 5, 0), true},
      {block("22:00", "06:00"), at(3, 12, 0), false},
      {block("12:30", "12:30"), at(3, 12, 30), true},
      {block("12:30", "12:30"), at(3, 12, 31), false},
      {block("bad", "17:00", std::vector<std::uint32_t>{1, 2, 3, 4, 5}), at(6, 10, 0), false},
      {block("22:00", "02:00", std::vector<std::uint32_t>{5}), at(5, 23, 0), true},
      {block("22:00", "02:00", std::vector<std::uint32_t>{5}), at(6, 1, 0), false},
      {block("00:00", "23:59", std::vector<std::uint32_t>{}), at(1, 12, 0), false},
      {block("00:00", "23:59", std::vector<std::uint32_t>{7}), at(7, 12, 0), true},
      {block("9", "17:00"), at(1, 3, 0), true},
      {block("25:00", "26:00"), at(1, 23, 59), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_within_active_hours(c.hours, c.now), c.inside)
        << c.hours->start << "-" << c.hours->end << " at " << c.now.weekday << " " << c.now.hour << ":" << c.now.minute;
}

// The fallback reads the environment: set before threads, restored after.
class Availability : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "USERPROFILE"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void config(const std::string& text, const test::TempDir& home) { test::write_file(home / ".korv/config.json", text); }
  test::TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Availability, ConfigurationWindowAndItsFallbacks) {
  // No configuration: inside at any time.
  EXPECT_TRUE(is_within_active_hours(std::nullopt, at(1, 3, 0)));
  struct Case {
    std::string config;
    LocalTime now;
    bool inside;
  };
  const Case cases[] = {
      {"{}", at(1, 8, 59), false},
      {"{}", at(1, 9, 0), true},
      {"{}", at(1, 18, 0), true},
      {"{}", at(1, 18, 1), false},
      {R"({"availableFrom":"08:30"})", at(1, 8, 30), true},
      {R"({"availableFrom":"08:30"})", at(1, 18, 1), false},
      {R"({"availableFrom":""})", at(1, 3, 0), true},
      {R"({"availableFrom":7,"availableTo":null})", at(1, 8, 0), false},
      {R"({"availableFrom":"20:00","availableTo":"04:00"})", at(6, 2, 0), true},
      {"not json", at(1, 3, 0), true},
      {"[]", at(1, 3, 0), false},
  };
  for (const auto& c : cases) {
    config(c.config, home_);
    EXPECT_EQ(is_within_active_hours(std::nullopt, c.now), c.inside) << c.config << " " << c.now.hour;
  }

  // USERPROFILE wins over HOME.
  test::TempDir other;
  config(R"({"availableFrom":"01:00","availableTo":"02:00"})", other);
  ::setenv("USERPROFILE", other.path().c_str(), 1);
  EXPECT_FALSE(is_within_active_hours(std::nullopt, at(1, 12, 0)));
  EXPECT_TRUE(is_within_active_hours(std::nullopt, at(1, 1, 30)));
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  EXPECT_TRUE(is_within_active_hours(std::nullopt, at(1, 12, 0)));
}

TEST(ActiveHours, LocalTimeFollowsTheTimeZone) {
  // Two zones twelve hours apart give two different local hours.
  const char* saved = std::getenv("TZ");
  ::setenv("TZ", "UTC0", 1);
  const auto utc = local_now();
  ::setenv("TZ", "XXX-12", 1);
  const auto ahead = local_now();
  if (saved) ::setenv("TZ", saved, 1);
  else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ((utc.hour + 12) % 24, ahead.hour);
  EXPECT_GE(utc.weekday, 1u);
  EXPECT_LE(utc.weekday, 7u);
}

// An instant given in UTC, 2026-12-14 (a Monday) plus `day` days.
std::time_t utc_in_week(int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14 + day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return ::timegm(&tm);
}

// The weekday of the local date, 1 Monday to 7 Sunday, on fixed dates of a
// week, in zones where the same instant falls on another day. The zone is
// set here, in a test that starts no thread, and given back.
TEST(ActiveHours, WeekdaysOfFixedDatesInSeveralTimeZones) {
  struct Case {
    const char* zone;  // POSIX form: the offset is west of UTC
    std::time_t instant;
    LocalTime local;
  };
  const Case cases[] = {
      {"UTC0", utc_in_week(0, 12, 30), at(1, 12, 30)},
      {"UTC0", utc_in_week(1, 12, 30), at(2, 12, 30)},
      {"UTC0", utc_in_week(2, 12, 30), at(3, 12, 30)},
      {"UTC0", utc_in_week(3, 12, 30), at(4, 12, 30)},
      {"UTC0", utc_in_week(4, 12, 30), at(5, 12, 30)},
      {"UTC0", utc_in_week(5, 12, 30), at(6, 12, 30)},
      {"UTC0", utc_in_week(6, 12, 30), at(7, 12, 30)},
      // Fourteen hours ahead: the next day already.
      {"<+14>-14", utc_in_week(0, 12, 30), at(2, 2, 30)},
      {"<+14>-14", utc_in_week(1, 12, 30), at(3, 2, 30)},
      {"<+14>-14", utc_in_week(2, 12, 30), at(4, 2, 30)},
      {"<+14>-14", utc_in_week(3, 12, 30), at(5, 2, 30)},
      {"<+14>-14", utc_in_week(4, 12, 30), at(6, 2, 30)},
      {"<+14>-14", utc_in_week(5, 12, 30), at(7, 2, 30)},
      {"<+14>-14", utc_in_week(6, 12, 30), at(1, 2, 30)},
      // Eleven hours behind: still the day before.
      {"<-11>11", utc_in_week(0, 0, 30), at(7, 13, 30)},
      {"<-11>11", utc_in_week(1, 0, 30), at(1, 13, 30)},
      {"<-11>11", utc_in_week(2, 0, 30), at(2, 13, 30)},
      {"<-11>11", utc_in_week(3, 0, 30), at(3, 13, 30)},
      {"<-11>11", utc_in_week(4, 0, 30), at(4, 13, 30)},
      {"<-11>11", utc_in_week(5, 0, 30), at(5, 13, 30)},
      {"<-11>11", utc_in_week(6, 0, 30), at(6, 13, 30)},
  };
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> saved_zone = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    const LocalTime local = local_time_at(c.instant);
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.instant));
    EXPECT_EQ(local.weekday, c.local.weekday);
    EXPECT_EQ(local.hour, c.local.hour);
    EXPECT_EQ(local.minute, c.local.minute);
  }
  if (saved_zone) ::setenv("TZ", saved_zone->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace korv::heartbeat
