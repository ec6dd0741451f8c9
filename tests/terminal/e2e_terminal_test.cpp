// The terminal through the real program: the page's own IPC and events, and
// the exit sweep that ends the shell's jobs when the window closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/cpu_time.hpp"
#include "support/e2e_test.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// All payloads joined, once they contain `marker`.
std::string output_until(test::E2eApp& app, const std::string& marker) {
  std::string all = "no " + marker;
  test::wait_until([&] {
    auto events = app.events("terminal-output");
    if (!events) {
      all = "error: " + events.error();
      return true;
    }
    std::string joined;
    for (const auto& e : *events) joined += e.get<std::string>();
    if (joined.find(marker) == std::string::npos) return false;
    all = std::move(joined);
    return true;
  });
  return all;
}

pid_t number_after(const std::string& text, const std::string& tag) {
  auto at = text.find(tag + " ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(text.substr(at + tag.size() + 1)));
}

TEST(TerminalE2e, OutputReachesThePageAndNoJobOutlivesKillOrExit) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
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
  EXPECT_TRUE(test::wait_until_dead(job));

  // A job of a running shell when the window closes.
  ASSERT_EQ(app.invoke("spawn_terminal").value_or("failed"), "Terminal spawned");
  ASSERT_TRUE(app.invoke("send_terminal_input", {{"input", "sleep 300 >/dev/null 2>&1 & echo \"last $! end\""}}));
  pid_t last = number_after(output_until(app, "last "), "last");
  ASSERT_GT(last, 0);
  ASSERT_TRUE(app.close_main_window());
  EXPECT_TRUE(app.wait_exit(30s).has_value());
  EXPECT_TRUE(test::wait_until_dead(last));
}

// Resident memory of a process and of the processes it started (the web
// process), in KiB.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}
std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) out.push_back(child);
  }
  return out;
}
long web_process_rss_kib(pid_t program) {
  long most = 0;
  for (pid_t child : children(program)) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("WebKitWebProces")) most = std::max(most, rss_kib(child));
  }
  return most;
}

// `yes` in the terminal: the output flows to the page without end, yet what
// waits on its way stays bounded, other calls answer at once and
// kill_terminal ends it.
TEST(TerminalE2e, EndlessOutputKeepsMemoryBoundedCallsAnsweringAndKillWorking) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  test::E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  // The page counts what arrives and keeps none of it.
  ASSERT_TRUE(app.eval("window.__flood = {bytes: 0, events: 0};"
                       "window.__KORV__.listen('terminal-output', (e) => {"
                       "  window.__flood.bytes += e.payload.length; window.__flood.events++;"
                       "  if (e.payload.includes('after-the-flood')) window.__flood.after = true; });"
                       "return null;"));
  ASSERT_EQ(app.invoke("spawn_terminal").value_or("failed"), "Terminal spawned");
  const long program_before = rss_kib(app.pid());
  const long web_before = web_process_rss_kib(app.pid());
  const fs::path pid_file = app.home() / "yes.pid";
  ASSERT_TRUE(app.invoke("send_terminal_input",
                         {{"input", "sh -c 'echo $$ > " + pid_file.string() + ".part; mv " + pid_file.string() +
                                        ".part " + pid_file.string() + "; exec yes'"}}));

  // A call from the page while the flood runs: the flood's bytes that reached
  // the page while it was under way. A window that answers beside the flood
  // lets through about the output's bound on its way (kMaxUndeliveredOutput,
  // 1 MiB) ahead of the answer; one that holds calls behind it, the flood
  // until it ends. A busy machine slows the flood and the answer alike, so
  // this holds at any load where a time would not.
  const auto call_in_flood = [&](const std::string& command) {
    return app.eval("const b = window.__flood.bytes; const t = performance.now();"
                    "const value = await window.__KORV__.invoke('" + command + "');"
                    "return {value, ms: performance.now() - t, during: window.__flood.bytes - b,"
                    "        bytes: window.__flood.bytes};");
  };
  constexpr double kMostDuringCall = 16.0 * (1 << 20);

  // Until 256 MiB reached the page.
  constexpr double kTarget = 256.0 * (1 << 20);
  double arrived = 0, most_during = 0, slowest_ms = 0;
  long program_most = program_before, web_most = web_before;
  int samples = 0;
  const auto cpu_before = test::process_cpu_time(app.pid());
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (arrived < kTarget && std::chrono::steady_clock::now() < deadline) {
    auto sample = call_in_flood("get_home_dir");
    ASSERT_TRUE(sample) << sample.error();
    ASSERT_EQ((*sample)["value"], app.home().string());
    arrived = (*sample)["bytes"].get<double>();
    most_during = std::max(most_during, (*sample)["during"].get<double>());
    slowest_ms = std::max(slowest_ms, (*sample)["ms"].get<double>());
    program_most = std::max(program_most, rss_kib(app.pid()));
    web_most = std::max(web_most, web_process_rss_kib(app.pid()));
    ++samples;
    std::this_thread::sleep_for(50ms);
  }
  const auto cpu_ms = std::chrono::duration_cast<std::chrono::milliseconds>(test::process_cpu_time(app.pid()) - cpu_before);
  RecordProperty("flood_samples", samples);
  RecordProperty("most_flood_kib_during_a_call", static_cast<int>(most_during / 1024));
  RecordProperty("slowest_call_ms", static_cast<int>(slowest_ms));
  RecordProperty("program_cpu_ms", static_cast<int>(cpu_ms.count()));
  RecordProperty("program_growth_kib", static_cast<int>(program_most - program_before));
  RecordProperty("web_process_growth_kib", static_cast<int>(web_most - web_before));
  EXPECT_GE(arrived, kTarget) << "the output did not keep flowing";
  EXPECT_LT(most_during, kMostDuringCall) << samples << " calls";
  EXPECT_LT(program_most - program_before, 64 * 1024) << "program grew from " << program_before << " KiB";
  EXPECT_LT(web_most - web_before, 512 * 1024) << "web process grew from " << web_before << " KiB";

  // kill_terminal gets through and ends the writer; the terminal works after.
  const pid_t writer = static_cast<pid_t>(std::stol(test::read_file(pid_file)));
  auto killed = call_in_flood("kill_terminal");
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_TRUE((*killed)["value"].is_null()) << killed->dump();
  RecordProperty("kill_terminal_ms", static_cast<int>((*killed)["ms"].get<double>()));
  EXPECT_LT((*killed)["during"].get<double>(), kMostDuringCall) << killed->dump();
  EXPECT_TRUE(test::wait_until_dead(writer));
  ASSERT_EQ(app.invoke("spawn_terminal").value_or("failed"), "Terminal spawned");
  ASSERT_TRUE(app.invoke("send_terminal_input", {{"input", "echo after-the-flood"}}));
  EXPECT_TRUE(test::wait_until([&] {
    auto seen = app.eval("return window.__flood.after === true;");
    return seen && *seen == true;
  }));
}

}  // namespace
}  // namespace korv
