#pragma once
// Raw Deflate of a list of files on several threads, ahead of the one reader
// that takes the streams in order.
//
// Each file is cut into pieces; every piece is compressed on its own, primed
// with the last 32 KiB of the piece before it and ended by a sync flush (the
// last one by the final block), so the pieces of a file joined in order are
// one valid Deflate stream. A file's CRC-32 is combined from its pieces. At
// most a fixed number of pieces wait at any time, so memory stays bounded
// whatever the files' sizes.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korv::backup {

struct FileToCompress {
  std::string path;        // as text, for messages (and for opening, unless an opener is given)
  std::uint64_t size = 0;  // at the walk: reading stops there if the file grows meanwhile
};

// Opens file `index` for reading: the descriptor, or minus the errno value.
// Called on the pipeline's one reading thread, in the files' order.
using FileOpener = std::function<int(std::size_t index)>;

// One piece of a file's compressed stream, handed to the reader.
struct DeflatePiece {
  std::string data;        // compressed bytes
  std::uint64_t in = 0;    // file bytes it holds
  std::uint32_t crc = 0;   // CRC-32 of those bytes
  bool last = false;
  int sys_errno = 0;       // set with `error`
  std::string error;       // "open {path}: {why}" or "read {path}: {why}"
};

class DeflatePipeline {
 public:
  explicit DeflatePipeline(int level, unsigned threads = 0);  // 0: one per processor, at most 8
  ~DeflatePipeline();
  DeflatePipeline(const DeflatePipeline&) = delete;
  DeflatePipeline& operator=(const DeflatePipeline&) = delete;

  // Starts reading and compressing; call once. Without an opener each file
  // is opened by its path.
  void start(std::vector<FileToCompress> files, FileOpener open_file = {});
  // The next piece of file `index`. Files must be taken in the order given,
  // each to its last piece (or its error); pieces of files skipped are dropped.
  DeflatePiece next(std::size_t index);

 private:
  struct Piece;
  void produce();
  void compress();
  std::shared_ptr<Piece> claim_job();

  const int level_;
  const unsigned threads_;
  std::vector<FileToCompress> files_;
  FileOpener open_file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Piece>> ready_order_;  // every piece not yet taken, in stream order
  std::deque<std::shared_ptr<Piece>> jobs_;         // pieces waiting for a compressing thread
  bool stopping_ = false;
  bool produced_ = false;  // every piece has been queued
  std::vector<std::thread> workers_;
};

}  // namespace korv::backup
