// Changes kept at a quit are applied at the next start in the order they
// were kept, each said in one line; one that cannot be applied, or read,
// stays where it is, and its line says where.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "data/unrun_changes.hpp"
#include "support/file_reads.hpp"
#include "support/temp_dir.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;

TEST(UnrunChanges, TheNextStartAppliesEachInTheOrderKeptAndKeepsWhatItCannotApply) {
  test::TempDir data{"korv-unrun-changes"};
  std::vector<std::string> applied;
  add_unrun_applier("test-note", [&](const Json& given) -> Result<std::string> {
    if (given == "refused") return fail("the store refused it");
    applied.push_back(given.get<std::string>());
    return "noted " + given.get<std::string>();
  });
  for (const char* note : {"first", "second", "refused", "third"})
    ASSERT_TRUE(keep_unrun_change_in(data.path(), "test-note", note));
  ASSERT_TRUE(keep_unrun_change_in(data.path(), "test-unknown", 1));
  const fs::path folder = data.path() / kUnrunChangesFolder;
  test::write_file(folder / "99999999999999999999-000000.json", "not a record");

  testing::internal::CaptureStderr();
  apply_unrun_changes(data.path());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(applied, (std::vector<std::string>{"first", "second", "third"}));
  const std::set<std::string> left = test::entry_names(folder);
  ASSERT_EQ(left.size(), 3u) << err;
  const auto at = [&](std::size_t i) { return (folder / *std::next(left.begin(), static_cast<long>(i))).string(); };
  EXPECT_EQ(err, "[Data] noted first\n"
                 "[Data] noted second\n"
                 "[Data] A change kept at a quit (test-note) could not be applied: the store refused it; it stays in " +
                     at(0) + "\n"
                 "[Data] noted third\n"
                 "[Data] A change kept at a quit (test-unknown) could not be applied: nothing applies its kind; it "
                 "stays in " + at(1) + "\n"
                 "[Data] A change kept at a quit could not be read (it is not a kept change); it stays in " + at(2) +
                     "\n");

  // What stayed is tried again at the start after.
  applied.clear();
  testing::internal::CaptureStderr();
  apply_unrun_changes(data.path());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(applied, std::vector<std::string>{});
  EXPECT_EQ(test::entry_names(folder).size(), 3u);
}

}  // namespace
}  // namespace korv::data
