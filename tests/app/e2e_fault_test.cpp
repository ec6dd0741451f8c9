// The real program under fatal signals: it reports the crash, ends, and no
// process it started (web processes, Node children) outlives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "support/e2e_app.hpp"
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

class FaultE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test::E2eApp::default_program())) GTEST_SKIP() << "korvane_e2e is not built";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  }
};

TEST_F(FaultE2e, AFatalSignalEndsTheProgramAndEveryChildItStarted) {
  struct Case {
    int sig;
    bool reported;  // SIGKILL runs no handler
  };
  for (const Case c : {Case{SIGSEGV, true}, Case{SIGBUS, true}, Case{SIGABRT, true}, Case{SIGKILL, false}}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(c.sig);
    SCOPED_TRACE(name);
    test::NodeStandIn node;
    test::E2eApp app({.resource_dir = node.resource_dir()});
    ASSERT_TRUE(app.started()) << app.started().error();
    // Calls through the page first: its script engine, which installs
    // handlers of its own for these signals, is running then.
    auto probe = app.invoke("invoke_api", {{"args", {"standin-probe"}}});
    if (!probe && probe.error() == "Command invoke_api not found") GTEST_SKIP() << "the Node subsystem is not built";
    ASSERT_TRUE(probe) << probe.error();
    node.script("standin-hang", {{"hang", true}});
    ASSERT_TRUE(app.eval("window.__KORV__.invoke('invoke_api', {args: ['standin-hang']}).catch(() => {}); return 1"));
    ASSERT_TRUE(wait_until([&] { return !node.records_for("standin-hang").empty(); }));
    const pid_t hanging = node.records_for("standin-hang").front()["pid"].get<int>();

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
    EXPECT_EQ(::poll(&ended, 1, 10'000), 1);
    const auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ::close(program);
    std::cout << name << ": the program ended " << gone.count() << " ms after the signal\n";
    // Well under a second on a quiet machine; the bound leaves room for a
    // loaded one while still telling an ending program from a spinning one.
    EXPECT_LT(gone, 3s) << "the program took " << gone.count() << " ms to end";
    EXPECT_EQ(app.wait_exit(10s), 128 + c.sig) << app.stderr_text();
    // The guard kills every child at once; a large web process may take a
    // moment to be torn down by the kernel.
    const auto children_deadline = std::chrono::steady_clock::now() + 5s;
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
  }
}

}  // namespace
}  // namespace korv
