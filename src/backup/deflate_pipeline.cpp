/*
 * Reads files in order on one thread, compresses their pieces on others and hands the results back
 * in file order. produce() puts each piece on ready_order_, and on jobs_ too unless it already
 * carries an error. compress() may finish pieces in any order; next() waits for the front of
 * ready_order_, which restores the order. One mutex guards both queues, the flags and each piece's
 * `done`, and one condition variable wakes all sides.
 */
#include "backup/deflate_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"

namespace korv::backup {
namespace {

// Small enough that a 1 MiB file spreads over several threads, large enough
// that the sync marker (5 bytes) and the priming cost nothing measurable.
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr std::size_t kWindowBytes = 32 * 1024;

unsigned thread_count(unsigned asked) {
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 1.
  if (asked != 0) return asked;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Compresses one piece; the stream's later pieces follow it byte-aligned.
std::string deflate_piece(int level, const std::string& dictionary, const std::string& input, bool last) {
  z_stream z{};
  // Negative window bits give raw Deflate, without zlib header or trailer, as a ZIP entry needs.
  // An empty return can stand for failure, since even empty input compresses to a few bytes.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Matches may reach back into these bytes: whoever inflates the joined stream has just written
  // them.
  if (!dictionary.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
  std::string out(deflateBound(&z, input.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    // Growing `out` may move it, so the write position is worked out again from total_out each
    // round.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    const int rc = deflate(&z, flush);
    // With a sync flush, a full output buffer may hide pending bytes; only space left over shows
    // that the flush is complete.
    const bool finished = last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0;
    if (finished) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    out.resize(out.size() * 2);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// Shared by both queues. Between claim_job() and `done`, only the claiming worker touches the
// buffers and the result, so compression needs no lock.
struct DeflatePipeline::Piece {
  std::size_t file = 0;
  std::string input;
  std::string dictionary;
  bool done = false;
  DeflatePiece result;
};

DeflatePipeline::DeflatePipeline(int level, unsigned threads) : level_(level), threads_(thread_count(threads)) {}

DeflatePipeline::~DeflatePipeline() {
  {
    // Set under the mutex, so no thread can check the flag, miss the change and then sleep through
    // the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : workers_) t.join();
}

void DeflatePipeline::start(std::vector<FileToCompress> files, FileOpener open_file) {
  // Both members are set before any thread exists and not changed afterwards, so the threads read
  // them without the lock.
  files_ = std::move(files);
  open_file_ = std::move(open_file);
  workers_.emplace_back([this] { produce(); });
  for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { compress(); });
}

void DeflatePipeline::produce() {
  // Runs on every return path; without it next() could wait forever once the queue is empty.
  struct Done {
    DeflatePipeline* self;
    ~Done() {
      {
        std::lock_guard lock(self->mutex_);
        self->produced_ = true;
      }
      self->changed_.notify_all();
    }
  } done{this};
  // Counts every piece not yet taken, compressed or not: 8 threads allow 32 pieces, 8 MiB of
  // input.
  const std::size_t most_waiting = 4 * static_cast<std::size_t>(threads_);
  auto queue = [&](std::shared_ptr<Piece> piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || ready_order_.size() < most_waiting; });
    if (stopping_) return false;
    ready_order_.push_back(piece);
    // An error piece is born done: it skips the workers but keeps its place in the order.
    if (!piece->done) jobs_.push_back(std::move(piece));
    changed_.notify_all();
    return true;
  };
  auto failed = [&](std::size_t index, int code, std::string text) {
    auto piece = std::make_shared<Piece>(Piece{.file = index, .done = true});
    piece->result = {.last = true, .sys_errno = code, .error = std::move(text)};
    return queue(std::move(piece));
  };

  for (std::size_t index = 0; index < files_.size(); ++index) {
    const FileToCompress& file = files_[index];
    const int fd = open_file_ ? open_file_(index) : ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int code = open_file_ ? -fd : errno;
      if (!failed(index, code, fmt::format("open {}: {}", utf8::utf8_lossy(file.path), errno_text(code)))) return;
      continue;
    }
    std::uint64_t remaining = file.size;
    std::string dictionary;
    for (;;) {
      // 600 KiB gives pieces of 256, 256 and 88 KiB; an empty file still gives one empty last
      // piece, hence a valid stream.
      std::string input(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPieceBytes)), '\0');
      std::size_t got = 0;
      int read_errno = 0;
      // read() may return less than asked, and a short piece would be taken for the file's end.
      while (got < input.size()) {
        const ssize_t n = ::read(fd, input.data() + got, input.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_errno = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (read_errno != 0) {
        ::close(fd);
        if (!failed(index, read_errno, fmt::format("read {}: {}", utf8::utf8_lossy(file.path), errno_text(read_errno)))) return;
        break;
      }
      const bool last = got < input.size() || got == remaining;  // the end, or the file shrank
      input.resize(got);
      remaining -= got;
      // Only the last piece can be short, so a later one is primed with a full window.
      std::string next_dictionary = last ? std::string() : input.substr(input.size() - kWindowBytes);
      auto piece = std::make_shared<Piece>(Piece{.file = index, .input = std::move(input), .dictionary = std::move(dictionary)});
      piece->result.last = last;
      if (!queue(std::move(piece))) {
        ::close(fd);
        return;
      }
      if (last) {
        ::close(fd);
        break;
      }
      dictionary = std::move(next_dictionary);
    }
  }
}

std::shared_ptr<DeflatePipeline::Piece> DeflatePipeline::claim_job() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
  // Jobs still queued are abandoned here; the null ends the worker's loop.
  if (stopping_) return nullptr;
  auto piece = std::move(jobs_.front());
  jobs_.pop_front();
  return piece;
}

void DeflatePipeline::compress() {
  while (auto piece = claim_job()) {
    DeflatePiece& r = piece->result;
    r.data = deflate_piece(level_, piece->dictionary, piece->input, r.last);
    r.in = piece->input.size();
    r.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(piece->input.data()), static_cast<uInt>(piece->input.size())));
    if (r.data.empty()) r = {.last = true, .error = "deflate: the compressor could not start"};
    piece->input = {};
    piece->dictionary = {};
    {
      std::lock_guard lock(mutex_);
      piece->done = true;
    }
    changed_.notify_all();
  }
}

DeflatePiece DeflatePipeline::next(std::size_t index) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return stopping_ || (!ready_order_.empty() && ready_order_.front()->done) || (produced_ && ready_order_.empty());
    });
    if (stopping_ || ready_order_.empty()) return {.last = true, .error = "deflate: no more data"};
    auto front = ready_order_.front();
    ready_order_.pop_front();
    changed_.notify_all();
    if (front->file < index) continue;  // a file the reader never took
    // The reader went back to a file already passed. As the front's number is larger, `index` is
    // within files_.
    if (front->file > index) return {.last = true, .error = fmt::format("read {}: out of order", files_.at(index).path)};
    // Moving is sound: the worker left the result alone once it set `done`, and the piece is off
    // the queue.
    return std::move(front->result);
  }
}

}  // namespace korv::backup
