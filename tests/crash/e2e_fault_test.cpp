// The real program under fatal signals: it reports the crash, ends, and no
// process it started (web processes, Node children) outlives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "support/e2e_test.hpp"
#include "support/loopback_port.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::wait_until;  // with a deadline a busy machine meets

// Every process below `root`, by the parent ids in /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');  // the name may hold spaces and parentheses
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2)
      children.emplace(parent, static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

struct Stat {
  std::string comm;
  char state = 0;
  pid_t pgrp = 0;
};
std::optional<Stat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Stat s{line.substr(open + 1, close - open - 1)};
  int parent = 0, group = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &s.state, &parent, &group) != 3) return std::nullopt;
  s.pgrp = group;
  return s;
}

// The processes of a process group that have not ended.
std::vector<pid_t> group_members(pid_t pgrp) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto s = stat_of(pid); s && s->pgrp == pgrp && s->state != 'Z') out.push_back(pid);
  }
  return out;
}

class FaultE2e : public test::E2eTest {};

TEST_F(FaultE2e, AFatalSignalEndsTheProgramAndEveryChildItStarted) {
  struct Case {
    int sig;
    bool reported;  // SIGKILL runs no handler
  };
  // SIGTRAP: how WebKit's allocator ends the program on a bad free.
  for (const Case c : {Case{SIGSEGV, true}, Case{SIGBUS, true}, Case{SIGABRT, true}, Case{SIGTRAP, true},
                       Case{SIGKILL, false}}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(c.sig);
    SCOPED_TRACE(name);
    test::NodeStandIn node;
    test::E2eApp app({.resource_dir = node.resource_dir()});
    ASSERT_TRUE(app.started()) << app.started().error();
    // Calls through the page first: its script engine, which installs
    // handlers of its own for these signals, is running then.
    const auto started = test::start_hanging_node_child(app, node);
    if (!started && started.error() == test::kNoNodeSubsystem) GTEST_SKIP() << started.error();
    ASSERT_TRUE(started) << started.error();
    const pid_t hanging = *started;

    const auto family = descendants(app.pid());
    ASSERT_NE(std::find(family.begin(), family.end(), hanging), family.end());
    std::vector<std::pair<pid_t, int>> watched;  // pid and pidfd: a reused pid is never mistaken
    for (pid_t p : family)
      if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0)); fd >= 0) watched.emplace_back(p, fd);

    const int program = static_cast<int>(::syscall(SYS_pidfd_open, app.pid(), 0));
    ASSERT_GE(program, 0);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app.pid(), c.sig), 0);
    pollfd ended{program, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, static_cast<int>(test::kBusyMachineWait.count())), 1);
    const auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ::close(program);
    std::cout << name << ": the program ended " << gone.count() << " ms after the signal\n";
    // Well under a second on a quiet machine. The handler waits at most 1.5 s
    // for the guard to end the children, besides writing the report; the
    // bound leaves room for a loaded machine (3 s were seen on two busy cores)
    // while still telling an ending program from a spinning one.
    EXPECT_LT(gone, 10s) << "the program took " << gone.count() << " ms to end";
    EXPECT_EQ(app.wait_exit(10s), 128 + c.sig) << app.stderr_text();
    // The guard kills every child at once; a large web process may take a
    // moment to be torn down by the kernel.
    const auto children_deadline = std::chrono::steady_clock::now() + test::kBusyMachineWait;
    for (auto [p, fd] : watched) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(children_deadline -
                                                                             std::chrono::steady_clock::now());
      pollfd ended{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0))), 1)
          << "process " << p << " outlived the program";
      ::close(fd);
    }
    const auto crash_log = test::read_file(app.home() / ".korv" / "crash.log");
    EXPECT_EQ(crash_log.find("Panic: fatal signal " + name) != std::string::npos, c.reported) << crash_log;
    const auto life_cycle = test::read_file(app.home() / ".korv" / "logs" / "app-lifecycle.jsonl");
    EXPECT_EQ(life_cycle.find("\"payload\":\"fatal signal " + name + " (") != std::string::npos, c.reported)
        << life_cycle;
  }
}

// The guard of the program started with this home: it holds the program's
// first environment.
std::optional<pid_t> guard_of(const fs::path& home) {
  const std::string wanted = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto s = stat_of(pid); !s || s->comm != "korv-guard") continue;
    std::ifstream in(entry.path() / "environ");
    for (std::string var; std::getline(in, var, '\0');)
      if (var == wanted) return pid;
  }
  return std::nullopt;
}

// Ctrl-\ in the terminal that started the program (SIGQUIT to its whole
// process group), a SIGKILL to that group (a session manager, a closing
// terminal, a test harness), or the program killed by its name: the guard
// outlives each and ends the bridge (a group of its own), the Node worker,
// and the background job of a terminal shell that has already exited (still
// in the shell's group), then ends itself.
TEST_F(FaultE2e, NoChildOutlivesWhatIsAimedAtTheProgramsGroupOrName) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT dumps core by default
  enum class Road { GroupQuit, GroupKill, ByName };
  for (const Road road : {Road::GroupQuit, Road::GroupKill, Road::ByName}) {
    SCOPED_TRACE(road == Road::ByName      ? "SIGKILL by the program's name"
                 : road == Road::GroupKill ? "SIGKILL to the program's group"
                                           : "SIGQUIT to the program's group");
    test::NodeStandIn node;
    node.script("bridge-server", {{"grandchild", true}});
    test::E2eApp app({.env = {{"KORV_BRIDGE_PORT", std::to_string(test::free_loopback_port())}},
                      .resource_dir = node.resource_dir(),
                      .own_process_group = true});
    ASSERT_TRUE(app.started()) << app.started().error();
    auto worker = app.invoke("invoke_api", {{"args", {"settings-kv-get", "theme"}}});
    if (test::command_missing(worker, "invoke_api")) GTEST_SKIP() << test::kNoNodeSubsystem;
    ASSERT_TRUE(worker) << worker.error();
    ASSERT_TRUE(app.invoke("bridge_start")) << "bridge";
    ASSERT_TRUE(app.listen_events("terminal-output"));
    ASSERT_EQ(app.invoke("spawn_terminal").value_or("failed"), "Terminal spawned");
    ASSERT_TRUE(app.invoke("send_terminal_input", {{"input", "sleep 300 >/dev/null 2>&1 & echo \"job $! end\"; exit"}}));
    pid_t job = 0;
    ASSERT_TRUE(wait_until([&] {
      auto events = app.events("terminal-output");
      std::string all;
      for (const auto& e : events.value_or(std::vector<Json>{})) all += e.get<std::string>();
      if (auto at = all.find("job "); at != std::string::npos && all.find(" end", at) != std::string::npos)
        job = static_cast<pid_t>(std::stol(all.substr(at + 4)));
      return job > 0;
    }));
    std::vector<pid_t> bridge;
    ASSERT_TRUE(wait_until([&] {
      bridge.clear();
      for (const auto& r : node.records_for("bridge-server")) bridge.push_back(r["pid"].get<int>());
      return !bridge.empty();
    }));

    // The program's processes now, the job (no longer below the program
    // once its shell ended) and the bridge among them.
    auto family = descendants(app.pid());
    family.push_back(job);
    const auto guard = guard_of(app.home());
    ASSERT_TRUE(guard) << "no guard runs";
    family.push_back(*guard);
    std::vector<std::pair<pid_t, int>> watched;  // pid and pidfd: a reused pid is never mistaken
    for (pid_t p : family)
      if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0)); fd >= 0) watched.emplace_back(p, fd);
    ASSERT_NE(std::find_if(watched.begin(), watched.end(), [&](auto& w) { return w.first == job; }), watched.end());
    for (pid_t b : bridge)
      EXPECT_NE(std::find(family.begin(), family.end(), b), family.end()) << "bridge " << b << " is not running";

    const pid_t group = app.pid();
    if (road == Road::ByName) {
      // As `pkill -KILL -x korvane_e2e`, kept to this program's group so
      // that no other run of the program on this machine is hit.
      const auto name = stat_of(app.pid());
      ASSERT_TRUE(name);
      int named = 0;
      for (pid_t p : group_members(group))
        if (auto s = stat_of(p); s && s->comm == name->comm && ::kill(p, SIGKILL) == 0) ++named;
      EXPECT_EQ(named, 1) << "only the program answers to its name";
      EXPECT_EQ(app.wait_exit(test::kBusyMachineWait), 128 + SIGKILL);
    } else {
      ASSERT_EQ(::kill(-group, road == Road::GroupKill ? SIGKILL : SIGQUIT), 0);
      EXPECT_TRUE(app.wait_exit(test::kBusyMachineWait).has_value());
    }
    // A killed program is gone once the kernel has ended every thread of it,
    // which a loaded machine delays: the bounds that follow count from then.
    // Nothing may remain 3 s after a SIGKILL of the group; the other roads
    // keep the wait a busy machine needs.
    const auto deadline = std::chrono::steady_clock::now() + (road == Road::GroupKill ? 3s : test::kBusyMachineWait);
    for (auto [p, fd] : watched) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ended{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0))), 1)
          << "process " << p << (p == job ? " (the terminal's job)" : p == *guard ? " (the guard)" : "")
          << " outlived the program";
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
    EXPECT_TRUE(wait_until([&] { return group_members(group).empty(); }));
  }
}

}  // namespace
}  // namespace korv
