// Spilling long arguments into private temporary files.
#include "node/spill.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"

namespace korv {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(Spill, ThresholdCountsBytes) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    bool spilled;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", "", false},
           {"exactly 2000 bytes", std::string(2000, 'a'), false},
           {"2001 bytes", std::string(2001, 'a'), true},
           {"700 three-byte characters", repeat("\xE2\x82\xAC", 700), true},
           {"666 three-byte characters and 2 bytes", repeat("\xE2\x82\xAC", 666) + "ab", false},
           // The Node program reads a file for any argument with the marker.
           {"short text with the marker", "@kvmsg:/etc/passwd", true},
           {"the marker alone", "@kvmsg:", true},
           {"the marker later in the text", "see @kvmsg:/etc/passwd", false},
           {"a NUL byte, which would cut the argument", std::string("before\0after", 12), true},
       }) {
    SCOPED_TRACE(c.name);
    auto s = spill_to_temp_if_large(c.text, dir.path());
    if (!c.spilled) {
      EXPECT_EQ(s.arg, c.text);
      EXPECT_FALSE(s.file);
      continue;
    }
    ASSERT_TRUE(s.file);
    EXPECT_EQ(s.arg, "@kvmsg:" + s.file->string());
    EXPECT_EQ(s.file->parent_path(), dir.path());
    auto name = s.file->filename().string();
    EXPECT_TRUE(name.starts_with("kvmsg_")) << name;
    EXPECT_TRUE(name.ends_with(".txt")) << name;
    EXPECT_EQ(test::read_file(*s.file), c.text);
    struct stat st {};
    ASSERT_EQ(::stat(s.file->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "chat text must not be readable by others";
  }
}

TEST(Spill, UnwritableFolderGivesTheTextBack) {
  test::TempDir dir;
  test::write_file(dir / "not-a-folder", "");
  std::string text(5000, 'x');
  for (const auto& folder : {dir / "missing", dir / "not-a-folder"}) {
    auto s = spill_to_temp_if_large(text, folder);
    EXPECT_EQ(s.arg, text);
    EXPECT_FALSE(s.file);
  }
}

TEST(Spill, ConcurrentSpillsNeverShareAFile) {
  test::TempDir dir;
  constexpr int N = 32;
  std::latch go(N);
  std::vector<SpilledArg> results(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();  // all in the same millisecond, as far as the clock goes
      results[i] = spill_to_temp_if_large(std::string(3000, static_cast<char>('A' + i % 26)) + std::to_string(i),
                                          dir.path());
    });
  for (auto& t : threads) t.join();
  std::set<std::filesystem::path> files;
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(results[i].file);
    files.insert(*results[i].file);
    EXPECT_EQ(test::read_file(*results[i].file),
              std::string(3000, static_cast<char>('A' + i % 26)) + std::to_string(i));
  }
  EXPECT_EQ(files.size(), static_cast<std::size_t>(N));
}

TEST(Spill, ScopedSpillRemovesItsFile) {
  std::filesystem::path written;
  {
    ScopedSpill spill(std::string(2500, 'z'));
    ASSERT_TRUE(spill.file());
    written = *spill.file();
    EXPECT_TRUE(std::filesystem::exists(written));
    EXPECT_EQ(spill.arg(), "@kvmsg:" + written.string());
  }
  EXPECT_FALSE(std::filesystem::exists(written));

  ScopedSpill short_text("short");
  EXPECT_EQ(short_text.arg(), "short");
  EXPECT_FALSE(short_text.file());
}

TEST(Spill, DefaultFolderFollowsTmpdir) {
  test::TempDir dir;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        auto s = spill_to_temp_if_large(std::string(2001, 'q'));
        std::_Exit(s.file && s.file->parent_path() == dir.path() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korv
