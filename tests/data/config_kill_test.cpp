// A writer of "config.json" killed at any moment leaves the old document or
// the new one, never a part, and the next start removes the temporary files
// such writers leave. The writer is this test program started again
// with KORV_CONFIG_WRITER_HOME set: it then writes in a loop before main runs
// and never returns, until the test kills it with SIGKILL.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "app/stale_temporaries.hpp"
#include "core/process.hpp"
#include "data/config_store.hpp"
#include "data_fixture.hpp"

namespace korv::test {
namespace {

constexpr const char* kWriterHome = "KORV_CONFIG_WRITER_HOME";

// Two documents of different sizes, large enough for the size guard.
Json document(char which) {
  Json doc = Json::object();
  doc["which"] = std::string(1, which);
  std::size_t members = which == 'A' ? 40 : 400;
  for (std::size_t i = 0; i < members; ++i) doc[fmt::format("key{:04}", i)] = std::string(64, which);
  return doc;
}

[[noreturn]] void write_forever(const char* home) {
  data::ScopedHomeFolder scoped(std::filesystem::path{home});
  const Json a = document('A');
  const Json b = document('B');
  bool announced = false;
  for (unsigned long n = 0;; ++n) {
    if (!data::write_raw_json(n % 2 ? b : a)) std::_Exit(3);
    if (!announced) {
      // The test waits for this before it picks its moment.
      (void)!::write(1, "ready\n", 6);
      announced = true;
    }
  }
}

[[maybe_unused]] const bool writer_child = [] {
  if (const char* home = std::getenv(kWriterHome)) write_forever(home);
  return false;
}();

class ConfigWriterKilled : public DataTest {};

TEST_F(ConfigWriterKilled, LeavesTheOldOrTheNewDocument) {
  const Json a = document('A');
  const Json b = document('B');
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 5000);
  constexpr int kRuns = 300;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    process::SpawnOptions options{.program = "/proc/self/exe", .args = {"--gtest_filter=-*"}};
    options.env.set[kWriterHome] = home().string();
    auto child = process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    process::LineReader out((*child)->take_stdout());
    auto line = out.next_line();
    ASSERT_TRUE(line && *line && **line == "ready") << "the writer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_TRUE((*child)->kill(SIGKILL));
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->signal, SIGKILL) << status->describe();

    for (auto name : {"config.json", "config.json.bak", "config.json.bak2"}) {
      if (!exists(name)) continue;
      auto value = json::parse(get(name));
      ASSERT_TRUE(value) << name << ": " << value.error();
      EXPECT_TRUE(*value == a || *value == b) << name << " holds a third document";
    }
    ASSERT_TRUE(exists("config.json"));
  }

  auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data())) {
      auto name = e.path().filename().string();
      // The update lock beside the file is no temporary: it stays.
      if (name.starts_with(".config.json") && name != ".config.json.lock") names.push_back(name);
    }
    return names;
  };
  const auto left_by_kills = temporaries().size();
  RecordProperty("temporaries_left_by_kills", static_cast<int>(left_by_kills));
  TempDir temp_folder("korv-kill-tmp");
  app::remove_stale_temporaries(data(), temp_folder.path());
  EXPECT_EQ(temporaries(), std::vector<std::string>{}) << left_by_kills << " were left by the kills";
  for (auto name : {"config.json", "config.json.bak", "config.json.bak2"}) {
    if (!exists(name)) continue;
    auto value = json::parse(get(name));
    ASSERT_TRUE(value) << name;
    EXPECT_TRUE(*value == a || *value == b) << name;
  }
}

}  // namespace
}  // namespace korv::test
