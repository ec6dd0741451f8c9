#pragma once
// Counts the reads of one file by any process: each time someone who opened
// it for reading closes it (inotify on its folder, so the count goes on when
// the file is replaced). A loop that reads the file on every pass shows
// each pass this way: a later read proves that the pass before it is over.
//
//   test::FileReads gate(home / ".korv" / "config.json");
//   ...
//   ASSERT_TRUE(gate.wait_for(gate.count() + 2));
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "support/wait_until.hpp"

namespace korv::test {

class FileReads {
 public:
  // The folder must exist; the file need not yet.
  explicit FileReads(const std::filesystem::path& file);
  ~FileReads();
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;

  // The reads so far, since construction.
  std::size_t count();
  // Until at least `reads` were counted; false at the deadline.
  bool wait_for(std::size_t reads, std::chrono::milliseconds timeout = kBusyMachineWait);

 private:
  void drain(int wait_ms);
  int fd_ = -1;
  std::string name_;
  std::size_t reads_ = 0;
};

}  // namespace korv::test
