// A writer of "config.json" killed at any moment leaves the old document or
// the new one, never a part, and the next start removes the temporary files
// such writers leave. The writer is a small program of its own
// (tests/support/config_writer) that kills itself with SIGKILL at the
// moment of its saving it is given, so every step of a save is met in turn.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "core/process.hpp"
#include "data/config_store.hpp"
#include "data_fixture.hpp"
#include "startup/stale_temporaries.hpp"
#include "support/config_writer/config_writer.hpp"
#include "support/test_paths.hpp"

namespace korv::test {
namespace {

class ConfigWriterKilled : public DataTest {};

TEST_F(ConfigWriterKilled, LeavesTheOldOrTheNewDocument) {
  const Json a = config_writer_document('A');
  const Json b = config_writer_document('B');
  // The document and both backups exist, so every kill meets a full save.
  for (const Json* doc : {&a, &b, &a}) ASSERT_TRUE(data::write_raw_json(*doc));
  // A save writes, syncs and renames three files and syncs their folder:
  // twelve moments. Two saves' worth and the first of a third: the writer
  // saves B and then A, so each step is met with either document new.
  constexpr int kMoments = 2 * 12 + 1;
  for (int moment = 1; moment <= kMoments; ++moment) {
    SCOPED_TRACE(moment);
    process::SpawnOptions options{.program = (std::filesystem::path(KORV_BINARY_DIR) / "tests" / "korv_config_writer").string(),
                                  .args = {home().string(), std::to_string(moment)},
                                  .stdout_mode = process::Stdio::Null};
    auto child = process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto status = (*child)->wait();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->signal, SIGKILL) << status->describe();

    for (auto name : {"config.json", "config.json.bak", "config.json.bak2"}) {
      ASSERT_TRUE(exists(name)) << name;
      auto value = json::parse(get(name));
      ASSERT_TRUE(value) << name << ": " << value.error();
      EXPECT_TRUE(*value == a || *value == b) << name << " holds a third document";
    }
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
  startup::remove_stale_temporaries(data(), temp_folder.path());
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
