#include "core/process/orphan_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace korv::process {
namespace {

struct Orphan {
  pid_t pid;
  int pidfd;
};

// One thread, started with the first orphan, that lives for the whole run.
class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { std::thread([this] { loop(); }).detach(); }

  void adopt(Orphan orphan) {
    {
      std::lock_guard lock(mutex_);
      orphans_.push_back(orphan);
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  // Reaps the orphan if it has ended; true when it is gone.
  static bool reap(const Orphan& o) {
    siginfo_t info{};
    int rc = o.pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(o.pidfd), &info, WEXITED | WNOHANG)
                          : ::waitid(P_PID, static_cast<id_t>(o.pid), &info, WEXITED | WNOHANG);
    if (rc != 0) return errno != EINTR;  // ECHILD: reaped elsewhere
    return info.si_pid != 0;
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      bool without_fd = false;
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (auto it = orphans_.begin(); it != orphans_.end();) {
          if (reap(*it)) {
            if (it->pidfd >= 0) ::close(it->pidfd);
            it = orphans_.erase(it);
            continue;
          }
          if (it->pidfd >= 0)
            fds.push_back({it->pidfd, POLLIN, 0});
          else
            without_fd = true;
          ++it;
        }
      }
      ::poll(fds.data(), fds.size(), without_fd || wake_ < 0 ? 1000 : -1);
      std::uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
    }
  }

  int wake_;
  std::mutex mutex_;
  std::vector<Orphan> orphans_;
};

}  // namespace

void adopt_orphan(pid_t pid, int pidfd) {
  static Reaper* reaper = new Reaper();  // never destroyed: its thread outlives static destructors
  reaper->adopt({pid, pidfd});
}

}  // namespace korv::process
