#pragma once
// Another copy of the program holding a file's write lock
// (data/write_lock.hpp), as it does in the middle of its own write of that
// file: a child that takes the lock in the home folder given and lets go
// when told, or when the holder goes.
//
//   test::OtherCopysLock other(home, file);
//   ASSERT_TRUE(other.held());
//   ... other.release();
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "data/data_folder.hpp"
#include "data/write_lock.hpp"

namespace korv::test {

class OtherCopysLock {
 public:
  OtherCopysLock(const std::filesystem::path& home, const std::filesystem::path& file) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      data::ScopedHomeFolder scope(home);
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) ::_exit(2);
      auto lock = data::lock_write_in_place(st, file.filename().string());
      if (!lock) ::_exit(3);
      (void)!::write(ready[1], "L", 1);
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    release_fd_ = go[1];
    char c = 0;
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  OtherCopysLock(const OtherCopysLock&) = delete;
  OtherCopysLock& operator=(const OtherCopysLock&) = delete;
  ~OtherCopysLock() {
    release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  void release() {
    if (release_fd_ >= 0) ::close(std::exchange(release_fd_, -1));
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace korv::test
