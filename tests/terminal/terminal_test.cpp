// The terminal commands behind the real command table and dispatcher, on a
// real /bin/sh over pipes.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_app.hpp"
#include "support/wait_until.hpp"
#include "terminal/terminal.hpp"

namespace korv::terminal {
void register_commands(CommandTable&);
}

namespace korv {
namespace {

using namespace std::chrono_literals;

// A process that is gone, or only waits to be reaped by whoever adopted it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

bool wait_gone(pid_t pid) {
  return test::wait_until([&] { return process_gone(pid); });
}

class Terminal : public ::testing::Test {
 protected:
  Terminal() {
    // The readers of a shell may outlive one test by a moment: the
    // application they emit to lives for the whole program, as the real one.
    process::ignore_sigpipe();  // as the program does from start-up
    static test::FakeApp* shared_app = [] {
      auto* app = new test::FakeApp();
      app->states().manage(std::make_shared<terminal::TerminalState>());
      return app;
    }();
    app_ = shared_app;
    terminal::register_commands(table_);
    dispatcher_ = std::make_unique<dispatch::Dispatcher>(table_, *app_);
    app_->clear_events();
  }
  ~Terminal() override { (void)call("kill_terminal"); }

  // The answer's JSON text, or "error: " and the error text.
  std::string call(const std::string& command, const Json& args = Json::object()) {
    auto r = test::dispatch_and_wait(*dispatcher_, command, args);
    return r ? *r : "error: " + r.error();
  }
  std::string input(const std::string& line) { return call("send_terminal_input", {{"input", line}}); }

  // Everything the events carried so far, concatenated, once it contains `marker`.
  std::string output_until(const std::string& marker) {
    std::string all;
    if (test::wait_until([&] {
          all.clear();
          for (const auto& p : app_->payloads("terminal-output")) all += Json::parse(p).get<std::string>();
          return all.find(marker) != std::string::npos;
        }))
      return all;
    ADD_FAILURE() << "no output with " << marker;
    return {};
  }
  // The number the shell printed as "tag {n} end" (a job's pid).
  pid_t printed_number(const std::string& tag) {
    const std::regex printed(tag + " ([0-9]+) end");
    std::smatch m;
    for (int i = 0; i < 500; ++i) {
      std::string all;
      for (const auto& p : app_->payloads("terminal-output")) all += Json::parse(p).get<std::string>();
      if (std::regex_search(all, m, printed)) return static_cast<pid_t>(std::stol(m[1]));
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << tag;
    return 0;
  }

  test::FakeApp* app_;
  CommandTable table_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
};

TEST_F(Terminal, WithoutAShellInputAndControlAreRefusedAndKillDoesNothing) {
  EXPECT_EQ(call("kill_terminal"), "null");
  EXPECT_EQ(input("echo hi"), "error: No terminal process");
  // The missing shell is reported before the value is looked at.
  EXPECT_EQ(call("send_terminal_control", {{"control", "x"}}), "error: No terminal process");
  EXPECT_EQ(call("send_terminal_control", {{"control", "C"}}), "error: No terminal process");
}

TEST_F(Terminal, OutputErrorsInRedPipesNotATerminalAndTheControlTable) {
  ASSERT_EQ(call("spawn_terminal"), R"("Terminal spawned")");
  EXPECT_EQ(input("echo hello; echo oops >&2"), "null");
  output_until("hello\n");
  test::wait_until([&] { return app_->payloads("terminal-output").size() >= 2; });
  bool red = false;
  for (const auto& p : app_->payloads("terminal-output")) red |= Json::parse(p) == "\x1b[31moops\n\x1b[0m";
  EXPECT_TRUE(red);

  EXPECT_EQ(input("[ -t 0 ] || echo stdin-is-a-pipe; [ -t 1 ] || echo stdout-is-a-pipe"), "null");
  output_until("stdout-is-a-pipe\n");

  // A character split between two reads arrives as two replacement characters.
  app_->clear_events();
  EXPECT_EQ(input(R"(printf '\303'; sleep 0.3; printf '\251 split\n')"), "null");
  std::string all = output_until(" split");
  EXPECT_EQ(all, "\xEF\xBF\xBD\xEF\xBF\xBD split\n");

  struct Case {
    const char* control;
    const char* answer;
  } cases[] = {{"C", "null"}, {"D", "null"}, {"c", "error: Unknown control: c"},
               {"CC", "error: Unknown control: CC"}, {"", "error: Unknown control: "}};
  for (const auto& c : cases) EXPECT_EQ(call("send_terminal_control", {{"control", c.control}}), c.answer) << c.control;
  // The control bytes reach the shell as plain input: it still runs.
  EXPECT_EQ(input("echo still-here"), "null");
  output_until("still-here\n");
}

TEST_F(Terminal, KillAndRespawnEndEveryJobOfTheShell) {
  ASSERT_EQ(call("spawn_terminal"), R"("Terminal spawned")");
  // One job keeps the output pipe, one lets go of every stream.
  input("sleep 300 & echo \"holding $! end\"");
  input("sleep 300 </dev/null >/dev/null 2>&1 & echo \"detached $! end\"");
  pid_t holding = printed_number("holding");
  pid_t detached = printed_number("detached");
  ASSERT_FALSE(process_gone(holding));
  ASSERT_FALSE(process_gone(detached));

  // A second spawn replaces the shell and its jobs.
  ASSERT_EQ(call("spawn_terminal"), R"("Terminal spawned")");
  EXPECT_TRUE(wait_gone(holding));
  EXPECT_TRUE(wait_gone(detached));

  app_->clear_events();
  input("sleep 300 >/dev/null 2>&1 & echo \"job $! end\"");
  pid_t job = printed_number("job");
  EXPECT_EQ(call("kill_terminal"), "null");
  EXPECT_TRUE(wait_gone(job));
  EXPECT_EQ(input("echo late"), "error: No terminal process");
}

TEST_F(Terminal, AShellThatExitedTakesOneMoreInputThenRefuses) {
  ASSERT_EQ(call("spawn_terminal"), R"("Terminal spawned")");
  input("echo bye; exit");
  output_until("bye\n");
  // The shell is gone once its output ends; the first input after that is
  // queued, its write fails, and every later one is refused.
  std::string first = input("echo one");
  EXPECT_EQ(first, "null");
  std::string later = "null";
  for (int i = 0; i < 200 && later == "null"; ++i) {
    std::this_thread::sleep_for(10ms);
    later = input("echo again");
  }
  EXPECT_EQ(later, "error: Failed to send input: sending on a disconnected channel");
  EXPECT_EQ(call("send_terminal_control", {{"control", "C"}}),
            "error: Failed to send control: sending on a disconnected channel");
}

}  // namespace
}  // namespace korv
