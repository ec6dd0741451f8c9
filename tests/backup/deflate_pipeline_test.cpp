// The parallel compressor on real files: every stream inflates back to the
// file's bytes with the right CRC, whatever the size is around the piece
// boundaries, and an archive made of such streams passes unzip's own test.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "backup/backup.hpp"
#include "backup/deflate_pipeline.hpp"
#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace korv::backup {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kPiece = 256 * 1024;

std::string inflate_raw(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "the stream does not end with its final block";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
  inflateEnd(&z);
  return out;
}

// Text that repeats with a long period, so matches reach back across pieces,
// followed by bytes that do not compress.
std::string content(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s;
  s.reserve(size);
  while (s.size() < size / 2) s += "record " + std::to_string(s.size() % 50000) + " paid\n";
  while (s.size() < size) s += static_cast<char>(random());
  s.resize(size);
  return s;
}

TEST(DeflatePipeline, StreamsInflateToTheFilesAroundEveryPieceBoundary) {
  test::TempDir dir("korv-deflate");
  const std::vector<std::size_t> sizes = {0, 1, 32 * 1024 - 1, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece, 4 * kPiece + 12345};
  std::vector<FileToCompress> files;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(content(sizes[i], static_cast<unsigned>(i)));
    const fs::path path = dir.path() / ("f" + std::to_string(i));
    test::write_file(path, contents.back());
    files.push_back({.path = path.string(), .size = sizes[i]});
  }
  // Sizes seen at the walk that no longer hold: a grown file is cut at the
  // old size, a shrunk one ends where it ends, a vanished one fails.
  test::write_file(dir.path() / "grew", content(kPiece + 10, 99));
  files.push_back({.path = (dir.path() / "grew").string(), .size = kPiece});
  contents.push_back(content(kPiece + 10, 99).substr(0, kPiece));
  test::write_file(dir.path() / "shrank", content(kPiece, 98));
  files.push_back({.path = (dir.path() / "shrank").string(), .size = 3 * kPiece});
  contents.push_back(content(kPiece, 98));
  files.push_back({.path = (dir.path() / "gone").string(), .size = 5});

  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    DeflatePipeline pipeline(6, threads);
    pipeline.start(files);
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
      SCOPED_TRACE(files[i].path);
      std::string stream;
      std::uint64_t in = 0;
      std::uint32_t crc = 0;
      for (bool last = false; !last;) {
        DeflatePiece piece = pipeline.next(i);
        ASSERT_EQ(piece.error, "");
        stream += piece.data;
        crc = static_cast<std::uint32_t>(crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.in)));
        in += piece.in;
        last = piece.last;
      }
      EXPECT_EQ(inflate_raw(stream), contents[i]);
      EXPECT_EQ(in, contents[i].size());
      EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(contents[i].data()), static_cast<uInt>(contents[i].size())));
    }
    DeflatePiece gone = pipeline.next(files.size() - 1);
    EXPECT_EQ(gone.error, "open " + files.back().path + ": No such file or directory");
  }
}

TEST(DeflatePipeline, AReaderThatStopsEarlyEndsThePipelineCleanly) {
  test::TempDir dir("korv-deflate-stop");
  std::vector<FileToCompress> files;
  for (int i = 0; i < 40; ++i) {
    test::write_file(dir.path() / std::to_string(i), content(3 * kPiece, static_cast<unsigned>(i)));
    files.push_back({.path = (dir.path() / std::to_string(i)).string(), .size = 3 * kPiece});
  }
  DeflatePipeline pipeline(6, 2);
  pipeline.start(files);
  EXPECT_EQ(pipeline.next(0).error, "");
  // Taking a later file drops the pieces of those in between.
  for (bool last = false; !last;) last = pipeline.next(7).last;
  EXPECT_FALSE(pipeline.next(8).data.empty());
}  // the producer is blocked on the full queue here; the destructor must still return

TEST(DeflatePipeline, AnArchiveOfManyFilesPassesUnzipsOwnTest) {
  test::TempDir dir("korv-deflate-zip");
  const fs::path data = dir.path() / ".korv";
  for (int i = 0; i < 60; ++i)
    test::write_file(data / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), content(static_cast<std::size_t>(i) * 20011, i));
  auto made = create_archive(data, dir.path() / "out.zip", std::chrono::system_clock::now());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->file_count, 60u);
  auto tested = process::run({.program = "unzip", .args = {"-tq", (dir.path() / "out.zip").string()}});
  ASSERT_TRUE(tested);
  EXPECT_TRUE(tested->status.success()) << tested->out << tested->err;
}

}  // namespace
}  // namespace korv::backup
