// The real program (korvane_e2e) under the end-to-end harness: calls through
// the real dispatcher, and the roads out with the resource table cleared on
// each (its exit clean-up writes "updater-resource-cleanup").
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "support/e2e_app.hpp"
#include "support/e2e_x11.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv::test {
namespace {

std::vector<std::string> lifecycle_events(const std::filesystem::path& home) {
  std::vector<std::string> events;
  std::istringstream lines(read_file(home / ".korv" / "logs" / "app-lifecycle.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("event")) events.push_back(j["event"].get<std::string>());
  }
  return events;
}

class E2eProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(E2eApp::default_program()))
      GTEST_SKIP() << E2eApp::default_program() << " is not built (it is built only with every folder)";
  }
};

TEST_F(E2eProgram, CallsGoThroughTheRealDispatcher) {
  E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  EXPECT_EQ(app.invoke("get_home_dir"), Json(app.home().string()));
  auto missing = app.invoke("no_such_command");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Command no_such_command not found");
  auto page = app.eval("return document.getElementById('status').textContent;");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, "ready");
}

// The built-in icon is 512 by 512, past what GDK's X11 backend passes on:
// the window must carry it at the sizes window managers are given.
TEST_F(E2eProgram, WindowMainCarriesTheIconAtEachUsualSizeUpTo256) {
  E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  std::vector<std::pair<int, int>> sizes;
  wait_until([&] {
    auto read = x11_window_icon_sizes(app.pid(), "Korv");
    if (read) sizes = std::move(*read);
    return !sizes.empty();
  });
  const std::vector<std::pair<int, int>> expected = {{16, 16},  {24, 24},   {32, 32},  {48, 48},
                                                     {64, 64}, {128, 128}, {256, 256}};
  EXPECT_EQ(sizes, expected);
}

TEST_F(E2eProgram, ClosingWindowMainEndsWithZeroAndClearsTheResourceTable) {
  E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(30s), 0) << app.stderr_text();
  const auto events = lifecycle_events(app.home());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "updater-resource-cleanup");
  EXPECT_NE(std::find(events.begin(), events.end(), "window-close-requested"), events.end());
}

TEST_F(E2eProgram, TerminationIsAnOrderlyExit) {
  E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(30s), 128 + SIGTERM) << app.stderr_text();
  const auto events = lifecycle_events(app.home());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "app-exit");
  EXPECT_EQ(events.back(), "updater-resource-cleanup");
}

// GTK's own chooser (no desktop portal) shows its error boxes modally in a
// loop nested in the program's (gtk_dialog_run); a road out taken while one
// shows must still end the program, with its code and its clean-up.
TEST_F(E2eProgram, TheRoadOutEndsTheProgramWhileGtksChooserShowsAnErrorBox) {
  struct Case {
    const char* road;
    int code;
  } cases[] = {{"SIGTERM", 128 + SIGTERM}, {"the page's exit", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    E2eApp app({.unset_env = {"GTK_USE_PORTAL"}});
    ASSERT_TRUE(app.started()) << app.started().error();
    ASSERT_FALSE(has_x11_window(app.pid(), ""));
    // A starting folder below a file: the chooser cannot list it and says so
    // in a box without a title.
    write_file(app.home() / "notes.txt", "notes");
    const Json args = {{"title", "Open notes"}, {"defaultPath", (app.home() / "notes.txt" / "drafts").string()}};
    ASSERT_TRUE(app.eval("window.__KORV__.invoke('pick_file_dialog', " + args.dump() + "); return null;"));
    ASSERT_TRUE(wait_until([&] { return has_x11_window(app.pid(), "Open notes") && has_x11_window(app.pid(), ""); }))
        << app.stderr_text();
    if (c.code == 128 + SIGTERM) ::kill(app.pid(), SIGTERM);
    else (void)app.eval("window.__KORV__.invoke('plugin:process|exit', {code: 7}); return null;", 3s);
    // Stuck in that box, the program would never end: the usual bound of
    // an exit tells it, and holds on a loaded machine.
    EXPECT_EQ(app.wait_exit(30s), c.code) << app.stderr_text();
    const auto events = lifecycle_events(app.home());
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "app-exit");
    EXPECT_EQ(events.back(), "updater-resource-cleanup");
  }
}

TEST_F(E2eProgram, RestartReplacesTheProcessWithAFreshStart) {
  E2eOptions options;
  options.args = {"--some-argument"};
  E2eApp app(options);
  ASSERT_TRUE(app.started()) << app.started().error();
  const auto loads = app.loads();
  // The page asks; the old process may go before the evaluation answers.
  (void)app.eval("window.__KORV__.invoke('plugin:process|restart'); return null;", 10s);
  ASSERT_TRUE(app.wait_loads(loads, 60s)) << app.stderr_text();
  EXPECT_EQ(app.invoke("get_home_dir"), Json(app.home().string()));
  // The same process id, the same arguments.
  const auto cmdline = read_file("/proc/" + std::to_string(app.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--some-argument\0", 16)), std::string::npos);
  const auto events = lifecycle_events(app.home());
  // The old process cleared its table before the new one started.
  const auto cleanup = std::find(events.begin(), events.end(), "updater-resource-cleanup");
  ASSERT_NE(cleanup, events.end());
  EXPECT_NE(std::find(cleanup, events.end(), "app-process-start"), events.end());
  EXPECT_EQ(std::count(events.begin(), events.end(), "app-ready"), 2);
}

}  // namespace
}  // namespace korv::test
