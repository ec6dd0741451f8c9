// Run events, window events, the resource table on every road out, and the
// window's icon and focus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "support/e2e_x11.hpp"
#include "support/temp_dir.hpp"
#include "webview/live_app.hpp"
#include "support/test_paths.hpp"

namespace korv::test {
namespace {

using Kind = webview::RunEvent::Kind;

// Every test builds its own LiveApp from this one-page frontend. The pages live in the fixture
// because LiveApp needs them to outlive the application, and a fixture member is destroyed only
// after the test body's locals.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { pages.add("index.html", "<!doctype html><p>page</p>"); }

  // A resource that notes when the table lets it go.
  void add_probe(LiveApp& live) {
    // The callback writes to the journal of the LiveApp whose table holds it. That works even when
    // the table goes only with the application: app_ is the last member of LiveApp, so it is
    // destroyed first, while the journal still exists.
    live.app().add_resource([&live] { live.journal.push_back("resource dropped"); });
  }

  PageAssets pages;
};

TEST_F(Lifecycle, ExitFromAnotherThreadRunsTheWholeRoadOnce) {
  LiveApp live(pages);
  live.start();
  add_probe(live);
  // The thread is joined before the loop is pumped again, so exit() has to return without waiting
  // for the loop; otherwise the join would hang.
  std::thread([&] { live.app().exit(3); }).join();
  // With no condition given, only an exit or the timeout ends the pump; a timeout gives nullopt
  // and fails the check below.
  const auto code = live.pump_until({});
  ASSERT_EQ(code, 3);
  // On a requested exit the request comes before the window goes; when the user closes the window,
  // the order is the reverse.
  EXPECT_EQ(live.journal, (std::vector<std::string>{"ready", "exit-requested 3", "destroyed main", "exit",
                                                    "resource dropped"}));
  EXPECT_EQ(live.app().window("main"), nullptr);
  // Later requests change nothing.
  live.app().exit(9);
  // The pump still reports 3, not 9, and the journal stays at its five entries.
  EXPECT_EQ(live.pump_until({}, 200ms), 3);
  EXPECT_EQ(live.journal.size(), 5u);
}

TEST_F(Lifecycle, ClosingMainByTheUserAsksWithoutACodeAndExitsWithZero) {
  LiveApp live(pages);
  live.start();
  add_probe(live);
  // Ready has to be in the journal before the window is closed, as the expected order starts with
  // it.
  live.pump_until([&] { return !live.run_events.empty(); });  // ready
  ASSERT_TRUE(close_x11_window(::getpid(), "Korv"));
  const auto code = live.pump_until({});
  ASSERT_EQ(code, 0);
  // A close brings a request without a code, noted as "none", and the application then ends with
  // 0.
  EXPECT_EQ(live.journal, (std::vector<std::string>{"ready", "close-requested main", "destroyed main",
                                                    "exit-requested none", "exit", "resource dropped"}));
}

TEST_F(Lifecycle, ACloseHandlerThatAsksForExitMakesItTheOnlyRequest) {
  LiveApp live(pages);
  // LiveApp notes the event before it calls this handler. The exit asked for here still shows up
  // after "destroyed main", and it replaces the request without a code that a plain close would
  // bring.
  live.on_window_event = [&](Window& w, webview::WindowEvent e) {
    if (w.label() == "main" && e == webview::WindowEvent::CloseRequested) live.app().exit(0);
  };
  live.start();
  add_probe(live);
  live.pump_until([&] { return !live.run_events.empty(); });
  ASSERT_TRUE(close_x11_window(::getpid(), "Korv"));
  ASSERT_EQ(live.pump_until({}), 0);
  EXPECT_EQ(live.journal, (std::vector<std::string>{"ready", "close-requested main", "destroyed main",
                                                    "exit-requested 0", "exit", "resource dropped"}));
}

TEST_F(Lifecycle, ThePageCanAskForExitWithACode) {
  struct Case {
    std::string args;
    int code;
  };
  // An exit ends the application, so each case needs a new one. The second case leaves the code
  // out and expects 0.
  for (const auto& c : std::vector<Case>{{"{code: 7}", 7}, {"{}", 0}}) {
    SCOPED_TRACE(c.args);
    LiveApp live(pages);
    live.start();
    // The window goes with the exit, so the page may never see the answer.
    live.app().evaluate("main", "window.__KORV__.invoke('plugin:process|exit', " + c.args + "); return null;",
                        [](Result<std::string>) {});
    EXPECT_EQ(live.pump_until({}), c.code);
  }
  LiveApp live(pages);
  live.start();
  // The refusal reaches the page as a plain string, not as an Error object, which is what the type
  // entry checks.
  EXPECT_EQ(live.invoke("plugin:process|exit", "{code: 'x'}"),
            Json({{"err", "invalid args `code` for command `exit`: expected an integer"}, {"type", "string"}}));
  EXPECT_EQ(live.pump_until({}, 300ms), std::nullopt) << "a refused request still ended the application";
}

TEST_F(Lifecycle, TheTableIsClearedOnTheOtherRoadsToo) {
  {  // the application goes without an exit
    LiveApp live(pages);
    live.start();
    int dropped = 0;
    live.app().add_resource([&] { ++dropped; });
    auto shared = std::make_shared<int>(5);
    // The cast pointer shares ownership with `shared`, so the count goes from 1 to 2 while the
    // table holds it and back to 1 once it is let go.
    live.app().add_resource(std::static_pointer_cast<void>(shared));
    EXPECT_EQ(shared.use_count(), 2);
    // Ended by hand while `dropped` and `shared` still exist: both are declared after `live` and
    // would be gone before its destructor runs.
    live.end();
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(shared.use_count(), 1);
  }
  {  // a failing setup ends the start
    LiveApp live(pages);
    int dropped = 0;
    live.app().add_resource([&] { ++dropped; });
    live.app().on_setup([](webview::Application&) -> Status { return fail("setup says no"); });
    // Called on the application itself, because LiveApp::start() asserts success.
    auto started = live.app().start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "setup says no");
    // `live` still exists here, so it is the failed start that cleared the table, not the
    // destructor.
    EXPECT_EQ(dropped, 1);
  }
}

TEST_F(Lifecycle, SetupSeesWindowMainAndReadyFollowsIt) {
  LiveApp live(pages);
  bool main_at_setup = false;
  live.app().on_setup([&](webview::Application& a) -> Status {
    main_at_setup = a.window("main") != nullptr;
    live.journal.push_back("setup");
    return {};
  });
  live.start();
  // start() waits for the page to load, not for the ready event, so that is awaited separately.
  live.pump_until([&] { return !live.run_events.empty(); });
  EXPECT_TRUE(main_at_setup);
  ASSERT_GE(live.journal.size(), 2u);
  EXPECT_EQ(live.journal[0], "setup");
  EXPECT_EQ(live.journal[1], "ready");
}

TEST_F(Lifecycle, IconAndFocus) {
  LiveApp live(pages);
  live.start();
  const auto png = read_file(std::filesystem::path(KORV_TEST_SUPPORT_DIR) / "frontend/orb/AI_Orb3.png");
  // The span only points into the string, so the string must last for the whole call. The
  // temporary made from a literal does, as it lives to the end of the full expression.
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(live.app().set_icon("main", bytes(png)));
  auto garbage = live.app().set_icon("main", bytes("not an image at all"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("cannot decode the window icon: ")) << garbage.error();
  EXPECT_EQ(live.app().set_icon("other", bytes(png)).error(), "window other not found");
  EXPECT_TRUE(live.app().focus("main"));
  EXPECT_EQ(live.app().focus("other").error(), "window other not found");
}

}  // namespace
}  // namespace korv::test
