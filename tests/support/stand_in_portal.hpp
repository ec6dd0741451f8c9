#pragma once
// The stand-in desktop portal (korv_portal_stand_in) on the test's session
// bus, for the real GTK file dialogs of korvane_e2e started with
// GTK_USE_PORTAL=1. Each dialog is answered with the path set last, or
// cancelled ("cancel"); requests() holds what the dialogs asked for. The
// test programs share one session bus, so one stand-in runs at a time: the
// others wait for its lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace korv::test {

class StandInPortal {
 public:
  StandInPortal() {
    lock_fd_ = ::open((std::filesystem::path(KORV_BINARY_DIR) / "tests" / "portal.lock").c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) return;
    const auto program = std::filesystem::path(KORV_BINARY_DIR) / "tests" / "korv_portal_stand_in";
    auto child = process::spawn(
        {.program = program.string(), .args = {folder_.path().string()}, .stderr_mode = process::Stdio::Inherit});
    if (!child) return;
    child_ = *child;
    process::LineReader ready(child_->take_stdout());
    auto line = ready.next_line();
    ready_ = line && *line && **line == "ready";
  }
  ~StandInPortal() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  bool ready() const { return ready_; }
  void answer(const std::string& path_or_cancel) { write_file(folder_ / "answer", path_or_cancel + "\n"); }
  std::string requests() const {
    return std::filesystem::exists(folder_ / "requests.txt") ? read_file(folder_ / "requests.txt") : "";
  }

 private:
  int lock_fd_ = -1;
  TempDir folder_;
  std::shared_ptr<process::Child> child_;
  bool ready_ = false;
};

}  // namespace korv::test
