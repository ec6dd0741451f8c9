#include "core/process/child_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/process.hpp"

namespace korv::process {
namespace {

constexpr char kWatch = 'w';    // a child's pidfd rides along
constexpr char kKillNow = 'k';  // kill every child now, then answer
constexpr char kDone = 'd';     // the answer
constexpr int kMaxWatched = 4096;
constexpr int kKillWaitMs = 1000;

struct Message {
  char tag;
  bool group;  // kWatch: the child leads a process group
  pid_t pid;
};

// Our end of the socket pair (-1 while there is no guard) and the process
// that started the guard: a copy of this process made by fork() inherits the
// socket but needs a guard of its own, or its children would wait for its
// parent's end.
std::atomic<int> g_socket{-1};
std::atomic<pid_t> g_owner{0};
std::mutex g_start_mutex;

int pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

long long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// ---- The guard process. It is forked from a threaded process, so it makes
// system calls only: no allocation, no locks, no stdio.

// What `pkill korvane` or `killall korvane` match (the command name in
// /proc/<pid>/comm): the guard answers to a name of its own, or killing the
// program by name would take its guard along and leave the children.
constexpr char kGuardName[] = "korv-guard";
// How often a group whose leader has ended is looked at again.
constexpr int kGroupCheckMs = 500;

struct Watched {
  int pidfd;
  pid_t pid;
  bool group;        // the child leads a process group of its own
  bool leader_gone;  // it ended, and members of its group still run
};
Watched g_watched[kMaxWatched];
pollfd g_poll[kMaxWatched + 1];
int g_count = 0;

bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Whether any process of the group runs. While one does, the group's id is
// taken, so no new process gets that number: signalling the group reaches
// ours only. A group that empties between two looks could have its number
// reused only after the whole pid space wrapped meanwhile.
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

bool watch_further(const Watched& w) { return w.group && group_alive(w.pid); }

// Kills every watched child that still runs, and every process of the
// groups they lead (also when the leader ended first: a shell's background
// job), and waits (a bounded time) until they have ended.
void kill_all() {
  for (int i = 0; i < g_count; ++i) {
    const Watched& w = g_watched[i];
    if (w.group && group_alive(w.pid)) ::kill(-w.pid, SIGKILL);
    if (!w.leader_gone && !has_ended(w.pidfd)) pidfd_signal(w.pidfd, SIGKILL);
  }
  const long long deadline = now_ms() + kKillWaitMs;
  for (int i = 0; i < g_count; ++i) {
    pollfd p{g_watched[i].pidfd, POLLIN, 0};
    for (;;) {
      const long long left = deadline - now_ms();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) >= 0 || errno != EINTR) break;
    }
    if (!g_watched[i].group) continue;
    // Killed members linger until their new parent reaps them.
    while (group_alive(g_watched[i].pid) && now_ms() < deadline) {
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

void drop(int i) {
  ::close(g_watched[i].pidfd);
  g_watched[i] = g_watched[--g_count];
}

// A child has ended: kept while its group lives on, else forgotten.
void child_ended(int i) {
  if (watch_further(g_watched[i])) {
    g_watched[i].leader_gone = true;
  } else {
    drop(i);
  }
}

// Makes room: forgets what has ended entirely.
void forget_ended() {
  for (int i = g_count - 1; i >= 0; --i) {
    Watched& w = g_watched[i];
    if (w.leader_gone ? !group_alive(w.pid) : has_ended(w.pidfd) && !watch_further(w)) drop(i);
  }
}

// Receives one message; false when our peer has gone (end of file or error).
bool receive(int sock) {
  Message m{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{&m, sizeof m};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  ssize_t got;
  do got = ::recvmsg(sock, &h, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  if (m.tag == kWatch && fd >= 0) {
    if (g_count == kMaxWatched) forget_ended();
    if (g_count < kMaxWatched) {
      g_watched[g_count++] = {fd, m.pid, m.group, false};
      fd = -1;
    }
  } else if (m.tag == kKillNow) {
    kill_all();
    const Message done{kDone, false, 0};
    (void)::send(sock, &done, sizeof done, MSG_NOSIGNAL);
  }
  if (fd >= 0) ::close(fd);
  return true;
}

[[noreturn]] void guard_main(int sock) {
  ::prctl(PR_SET_NAME, kGuardName, 0, 0, 0);
  // A session of its own, so no longer of the program's process group: a
  // SIGKILL to that group (a session manager, a closing terminal, a test
  // harness) cannot be ignored, and would otherwise take the guard along.
  ::setsid();
  // Our handlers (the crash report among them) are not the guard's; it
  // outlives interrupts, terminations and terminal stops aimed at the
  // program's group (Ctrl-C, Ctrl-\, Ctrl-Z, a closed terminal, a session
  // manager's SIGTERM), and ends once the program has.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU, SIGALRM,
                  SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO})
    ::sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Holds nothing of the program's open: not its output streams (a reader
  // waiting for their end), not other children's pipes.
  const int devnull = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd)
    if (devnull >= 0 && devnull != fd) ::dup2(devnull, fd);
  if (sock > 3) ::close_range(3, static_cast<unsigned>(sock) - 1, 0);
  ::close_range(static_cast<unsigned>(sock) + 1, ~0U, 0);

  for (;;) {
    // Polled: the socket and the children that run; a group whose leader
    // ended has no descriptor to wait on and is looked at on a timer.
    g_poll[0] = {sock, POLLIN, 0};
    bool orphan_groups = false;
    for (int i = 0; i < g_count; ++i) {
      orphan_groups = orphan_groups || g_watched[i].leader_gone;
      g_poll[i + 1] = {g_watched[i].leader_gone ? -1 : g_watched[i].pidfd, POLLIN, 0};
    }
    const int ready = ::poll(g_poll, static_cast<nfds_t>(g_count) + 1, orphan_groups ? kGroupCheckMs : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    // A pidfd turns readable when its child ends. From the end: drop()
    // moves the last entry into the freed place.
    for (int i = g_count - 1; i >= 0; --i) {
      if (g_watched[i].leader_gone) {
        if (!group_alive(g_watched[i].pid)) drop(i);
      } else if (g_poll[i + 1].revents) {
        child_ended(i);
      }
    }
    if (g_poll[0].revents && !receive(sock)) break;
  }
  kill_all();
  ::_exit(0);
}

// Forks the guard (twice, so that it is not our child and no wait of ours
// ever meets it); our end of the socket pair, or -1.
int start_guard() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  // _Fork: no fork handlers run in a child that only makes system calls.
  const pid_t middle = ::_Fork();
  if (middle == 0) {
    ::close(sv[0]);
    const pid_t guard = ::_Fork();
    if (guard == 0) guard_main(sv[1]);
    ::_exit(guard < 0 ? 1 : 0);
  }
  ::close(sv[1]);
  int status = 0;
  if (middle > 0)
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
  if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(sv[0]);
    return -1;
  }
  return sv[0];
}

// Our guard's socket, or -1.
int own_socket() { return g_owner.load() == ::getpid() ? g_socket.load() : -1; }

int guard_socket() {
  if (const int sock = own_socket(); sock >= 0) return sock;
  std::lock_guard lock(g_start_mutex);
  if (g_owner.load() != ::getpid()) {
    if (const int inherited = g_socket.exchange(-1); inherited >= 0) ::close(inherited);
    g_socket = start_guard();  // not tried again when it failed
    g_owner = ::getpid();
  }
  return g_socket.load();
}

}  // namespace

void guard_child(pid_t pid, int pidfd) {
  const int sock = guard_socket();
  if (sock < 0 || pidfd < 0) return;
  // Read here, where the child cannot have been reaped yet (the guard reads
  // the message later, perhaps after a quick shell has ended and gone).
  Message m{kWatch, ::getpgid(pid) == pid, pid};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  iovec iov{&m, sizeof m};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  while (::sendmsg(sock, &h, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void kill_guarded_children() noexcept {
  const int sock = own_socket();
  if (sock < 0) return;
  const Message m{kKillNow, false, 0};
  if (::send(sock, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) return;
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, kKillWaitMs + 500) > 0) {
    Message done{};
    (void)::recv(sock, &done, sizeof done, MSG_DONTWAIT);
  }
}

}  // namespace korv::process
