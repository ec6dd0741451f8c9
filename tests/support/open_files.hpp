#pragma once
// Whether a process holds a file open: a test's sign that the program has
// reached that file (a lock it waits for).
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace korv::test {

// Whether any descriptor of the process `pid` is the file at `path` (the
// same file, whatever the name the program opened it by).
inline bool holds_open(pid_t pid, const std::filesystem::path& path) {
  struct stat wanted {};
  if (::stat(path.c_str(), &wanted) != 0) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino) return true;
  }
  return false;
}

}  // namespace korv::test
