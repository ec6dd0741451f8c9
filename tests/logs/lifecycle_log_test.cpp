#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "logs/lifecycle_log.hpp"
#include "support/app_test_home.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

using namespace std::chrono;

class LifecycleLog : public test::FreshHome {
 protected:
  std::string log() const { return test::read_file(data_dir() / "logs" / "app-lifecycle.jsonl"); }
};

TEST_F(LifecycleLog, LinesAreCompactSortedAndComplete) {
  logs::append_app_lifecycle_event("app-process-start", Json{{"executable", "/x/korvane"}});
  logs::append_app_lifecycle_event("app-exit-requested", Json{{"source", "programmatic"}, {"code", 0}});
  std::string text = log();

  std::string pid = std::to_string(::getpid());
  std::regex line(R"re(\{"details":(.*),"event":"([a-z-]+)","pid":)re" + pid +
                  R"re(,"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d"\}\n)re");
  std::smatch m;
  std::string rest = text;
  std::vector<std::pair<std::string, std::string>> seen;
  while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
    seen.emplace_back(m[2], m[1]);
    rest = m.suffix();
  }
  EXPECT_EQ(rest, "") << text;
  ASSERT_EQ(seen.size(), 2u) << text;
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"app-process-start", R"({"executable":"/x/korvane"})"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"app-exit-requested", R"({"code":0,"source":"programmatic"})"}));
}

TEST_F(LifecycleLog, TheDataFolderAndTheLogAreTheUsersAlone) {
  logs::append_app_lifecycle_event("app-ready", Json::object());
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(data_dir()), 0700u);
  EXPECT_EQ(mode(data_dir() / "logs"), 0700u);
  EXPECT_EQ(mode(data_dir() / "logs" / "app-lifecycle.jsonl"), 0600u);
}

TEST_F(LifecycleLog, LogsPathThatIsAFileLosesEventsSilently) {
  test::write_file(data_dir() / "logs", "not a folder");
  logs::append_app_lifecycle_event("app-ready", Json::object());
  EXPECT_EQ(test::read_file(data_dir() / "logs"), "not a folder");
}

TEST_F(LifecycleLog, ConcurrentWritersLeaveWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) logs::append_app_lifecycle_event("ui-lifecycle", Json{{"n", t * 100 + i}});
    });
  for (auto& th : threads) th.join();
  std::istringstream in(log());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    ++count;
  }
  EXPECT_EQ(count, 200);
}

// Two copies of the program appending many events to one home: the log and
// the one older file each stay within the bound, every line is whole, and
// each copy's events in them run on without a gap up to its last one (a
// rotation that moved away a file another copy had just begun would leave one).
TEST_F(LifecycleLog, RotatesPastItsBoundAcrossTwoCopies) {
  constexpr int kEvents = 150;
  const std::string pad(20 * 1024, 'p');  // 300 lines of 20 KiB: the bound passed about three times
  std::vector<pid_t> copies;
  for (int copy = 0; copy < 2; ++copy) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < kEvents; ++n) logs::append_app_lifecycle_event("ui-lifecycle", Json{{"copy", copy}, {"n", n}, {"pad", pad}});
      ::_exit(0);
    }
    copies.push_back(pid);
  }
  for (pid_t pid : copies) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto logs = data_dir() / "logs";
  std::map<int, std::vector<int>> seen;  // per copy, its events from the older file on
  for (const char* name : {"app-lifecycle.jsonl.1", "app-lifecycle.jsonl"}) {
    if (!std::filesystem::exists(logs / name)) {
      ADD_FAILURE() << "no " << name;
      continue;
    }
    const auto size = std::filesystem::file_size(logs / name);
    EXPECT_LE(size, logs::kLifecycleLogLimit) << name;
    if (std::string_view(name).ends_with(".1")) {
      EXPECT_GT(size, logs::kLifecycleLogLimit - 64 * 1024) << "a full file";
    }
    std::istringstream in(test::read_file(logs / name));
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      ASSERT_TRUE(v) << name << ": " << line.substr(0, 80);
      seen[(*v)["details"]["copy"].get<int>()].push_back((*v)["details"]["n"].get<int>());
    }
  }
  for (const auto& [copy, events] : seen) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), kEvents - 1) << "copy " << copy;
    for (std::size_t i = 1; i < events.size(); ++i)
      ASSERT_EQ(events[i], events[i - 1] + 1) << "copy " << copy << " lost events after " << events[i - 1];
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Rfc3339Local, FractionUsesFewestExactDigits) {
  auto base = sys_seconds(seconds(1'700'000'000));
  struct Case {
    nanoseconds fraction;
    std::string suffix_pattern;
  };
  const Case cases[] = {
      {nanoseconds(0), R"(:\d\d[+-]\d\d:\d\d)"},
      {milliseconds(120), R"(:\d\d\.120[+-]\d\d:\d\d)"},
      {microseconds(123456), R"(:\d\d\.123456[+-]\d\d:\d\d)"},
      {microseconds(5000), R"(:\d\d\.005[+-]\d\d:\d\d)"},
      {nanoseconds(1), R"(:\d\d\.000000001[+-]\d\d:\d\d)"},
  };
  for (const auto& c : cases) {
    auto text = logs::rfc3339_local(time_point_cast<system_clock::duration>(base + c.fraction));
    EXPECT_TRUE(std::regex_search(text, std::regex(c.suffix_pattern + "$"))) << text;
  }
}

// The zone is a process-wide setting: change it only in a forked child.
TEST(Rfc3339LocalDeathTest, OffsetFollowsTheLocalZone) {
  auto in_zone = [](const char* tz, const char* expected) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    auto text = logs::rfc3339_local(system_clock::time_point(seconds(1'700'000'000)));
    std::exit(text == expected ? 0 : 1);
  };
  EXPECT_EXIT(in_zone("UTC0", "2023-11-14T22:13:20+00:00"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(in_zone("IST-5:30", "2023-11-15T03:43:20+05:30"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(in_zone("EST5", "2023-11-14T17:13:20-05:00"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korv
