#pragma once
// A file system mounted at `at` for one test, detached however the test
// ends (a failed assertion included), so no mount outlives the run:
//
//   test::Mounted disk(folder, "tmpfs", "size=1m,nr_inodes=64,mode=0700");
//   if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace korv::test {

class Mounted {
 public:
  Mounted(const std::filesystem::path& at, const char* type, const char* options) : at_(at) {
    std::filesystem::create_directories(at);
    mounted_ = ::mount(type, at.c_str(), type, MS_NOSUID | MS_NODEV, options) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~Mounted() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace korv::test
