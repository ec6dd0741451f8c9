// The terminal through the real program: the page's own IPC and events, and
// the exit sweep that ends the shell's jobs when the window closes.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/e2e_app.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// All payloads joined, once they contain `marker`.
std::string output_until(test::E2eApp& app, const std::string& marker) {
  for (int i = 0; i < 800; ++i) {
    auto events = app.events("terminal-output");
    if (!events) return "error: " + events.error();
    std::string all;
    for (const auto& e : *events) all += e.get<std::string>();
    if (all.find(marker) != std::string::npos) return all;
    std::this_thread::sleep_for(25ms);
  }
  return "no " + marker;
}

pid_t number_after(const std::string& text, const std::string& tag) {
  auto at = text.find(tag + " ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(text.substr(at + tag.size() + 1)));
}

TEST(TerminalE2e, OutputReachesThePageAndNoJobOutlivesKillOrExit) {
  if (!fs::exists(test::E2eApp::default_program())) GTEST_SKIP() << "korvane_e2e is not built";
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  test::E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.listen_events("terminal-output"));

  EXPECT_EQ(app.invoke("send_terminal_input", {{"input", "x"}}).error(), "No terminal process");
  ASSERT_EQ(app.invoke("spawn_terminal").value_or("failed"), "Terminal spawned");
  ASSERT_TRUE(app.invoke("send_terminal_input",
                         {{"input", "echo hello; echo oops >&2; [ -t 0 ] || echo not-a-terminal; "
                                    "sleep 300 >/dev/null 2>&1 & echo \"job $! end\""}}));
  // Output and error are read apart, so either may come last.
  output_until(app, " end");
  std::string all = output_until(app, "\x1b[31moops\n\x1b[0m");
  EXPECT_NE(all.find("hello\n"), std::string::npos) << all;
  EXPECT_NE(all.find("not-a-terminal\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\x1b[31moops\n\x1b[0m"), std::string::npos) << all;
  pid_t job = number_after(all, "job");
  ASSERT_GT(job, 0) << all;
  EXPECT_TRUE(app.invoke("kill_terminal").value_or("failed").is_null());
  EXPECT_TRUE(gone(job));

  // A job of a running shell when the window closes.
  ASSERT_EQ(app.invoke("spawn_terminal").value_or("failed"), "Terminal spawned");
  ASSERT_TRUE(app.invoke("send_terminal_input", {{"input", "sleep 300 >/dev/null 2>&1 & echo \"last $! end\""}}));
  pid_t last = number_after(output_until(app, "last "), "last");
  ASSERT_GT(last, 0);
  ASSERT_TRUE(app.close_main_window());
  EXPECT_TRUE(app.wait_exit(30s).has_value());
  EXPECT_TRUE(gone(last));
}

}  // namespace
}  // namespace korv
