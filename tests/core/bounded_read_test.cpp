// Bounded reads of files that callers name: regular files only, never a wait
// on a pipe or device, never more than the limit kept.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/bounded_read.hpp"
#include "support/temp_dir.hpp"

namespace korv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1 << 20;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void sparse(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::string outcome(const std::expected<std::string, BoundedReadError>& r) {
  if (r) return "bytes:" + std::to_string(r->size());
  static constexpr const char* kFaults[] = {"Open", "NotRegular", "TooLarge", "Read"};
  return std::string(kFaults[static_cast<int>(r.error().fault)]) + ": " + r.error().message;
}

TEST(BoundedRead, OnlyRegularFilesAndNeverMoreThanTheLimit) {
  test::TempDir dir{"korv-bounded"};
  test::write_file(dir / "small.txt", "hello");
  test::write_file(dir / "exact.bin", std::string(64 * 1024, 'e'));
  test::write_file(dir / "over.bin", std::string(64 * 1024 + 1, 'o'));
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  // A regular file that states 0 bytes and holds far more.
  fs::create_symlink("/proc/self/pagemap", dir / "pagemap");
  test::write_file(dir / "private", "x");
  ::chmod((dir / "private").c_str(), 0);
  const bool root = ::geteuid() == 0;

  // Limits at and around the buffer's first size and its doubling, where a
  // file that states 0 and holds more (pagemap reads in 8-byte records) fills
  // the buffer exactly to its limit and the read past it must go elsewhere.
  for (std::size_t at : {100, 4095, 4096, 4097, 8192})
    test::write_file(dir / fmt::format("exact-{}", at), std::string(at, 'x'));
  const struct {
    const char* name;
    std::string expected;
    std::size_t limit = 64 * 1024;
  } cases[] = {
      {"small.txt", "bytes:5"},
      {"exact.bin", "bytes:65536"},
      {"over.bin", "TooLarge: File is larger than 65536 bytes"},
      {"pagemap", "TooLarge: File is larger than 65536 bytes"},
      {"pagemap", "TooLarge: File is larger than 4096 bytes", 4096},
      {"pagemap", "TooLarge: File is larger than 8192 bytes", 8192},
      // Under the buffer's first size: the limit, not the buffer, bounds it.
      {"pagemap", "TooLarge: File is larger than 96 bytes", 96},  // (read in 8-byte records)
      {"exact-100", "bytes:100", 100},
      {"exact-4095", "bytes:4095", 4095},
      {"exact-4096", "bytes:4096", 4096},
      {"exact-4097", "bytes:4097", 4097},
      {"exact-8192", "bytes:8192", 8192},
      {"exact-4097", "TooLarge: File is larger than 4096 bytes", 4096},
      {"folder", "NotRegular: Is a directory"},
      {"pipe", "NotRegular: Not a regular file"},
      {"zero", "NotRegular: Not a regular file"},
      {"missing", "Open: No such file or directory"},
      {"private", root ? "bytes:1" : "Open: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} read up to {} bytes", c.name, c.limit));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(read_regular_file(dir / c.name, c.limit)), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the read waited";
  }
  auto bytes = read_regular_file(dir / "small.txt", 5);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "hello");
}

// Where another user may have put a link, a link at the last name is refused
// unread, wherever it leads; a folder link before it still leads on.
TEST(BoundedRead, ALinkAtTheLastNameIsRefusedWhenAsked) {
  test::TempDir dir{"korv-bounded-link"};
  test::write_file(dir / "real" / "small.txt", "hello");
  fs::create_symlink(dir / "real" / "small.txt", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "real", dir / "folder-link");
  const std::pair<const char*, const char*> cases[] = {
      {"link", "NotRegular: Is a symbolic link"},
      {"dangling", "NotRegular: Is a symbolic link"},
      {"zero", "NotRegular: Is a symbolic link"},
      {"real/small.txt", "bytes:5"},
      {"folder-link/small.txt", "bytes:5"},
      {"missing", "Open: No such file or directory"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(outcome(read_regular_file(dir / name, 64 * 1024, LastLink::Refuse)), expected) << name;
  EXPECT_EQ(outcome(read_regular_file(dir / "link", 64 * 1024)), "bytes:5");  // followed unless refused
}

TEST(BoundedRead, AHugeSparseFileCostsTheLimitNotItsSize) {
  test::TempDir dir{"korv-bounded"};
  sparse(dir / "huge.png", off_t{1} << 30);
  const long before = peak_rss_kib();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(read_regular_file(dir / "huge.png", 24 * MiB)), "TooLarge: File is larger than 25165824 bytes");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(peak_rss_kib() - before, 128 * 1024) << "the read kept more than the limit";
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace korv::files
