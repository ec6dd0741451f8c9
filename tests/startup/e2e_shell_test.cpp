// The application shell through the real program: korvane_e2e under the
// test display, driven through window.__KORV__ in its page.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "startup/setup.hpp"
#include "support/e2e_test.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/output_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<Json> lifecycle(const fs::path& home) {
  std::vector<Json> out;
  std::ifstream in(home / ".korv" / "logs" / "app-lifecycle.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (auto v = json::parse(line)) out.push_back(*v);
  return out;
}

std::vector<std::string> event_names(const fs::path& home) {
  std::vector<std::string> names;
  for (const auto& e : lifecycle(home)) names.push_back(e["event"].get<std::string>());
  return names;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// How many threads of the process `pid` bear the name `name`.
std::size_t threads_named(pid_t pid, std::string_view name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ++n;
  }
  return n;
}

using test::wait_until;  // with a deadline a busy machine meets

class ShellE2e : public test::E2eTest {};

TEST_F(ShellE2e, CommandsResolveAndNamesMustMatchExactly) {
  test::E2eApp app({.env = {{"KORV_STARTUP_DIAGNOSTICS", ""}}});
  ASSERT_TRUE(app.started()) << app.started().error();

  EXPECT_EQ(app.invoke("get_home_dir"), Json(app.home().string()));
  auto status = app.invoke("runtime_mode_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["localWorkersAllowed"], true);

  for (std::string name : {"Open_url", "open_url "}) {
    auto r = app.invoke(name, {{"url", "https://example.invalid"}});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
  EXPECT_EQ(app.invoke("open_url").error(),
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  auto wrong = app.invoke("open_url", {{"url", 42}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `url` for command `open_url`: ")) << wrong.error();

  // Both diagnostics lines for every call, handled or not, in call order
  // (among the dispatcher's own lines: other threads write there too).
  ASSERT_TRUE(wait_until([&] { return app.stderr_text().find("returned open_url \n") != std::string::npos; }));
  const std::string err = test::lines_starting_with(app.stderr_text(), "[native-dispatch] ");
  std::regex lines(
      "\\[native-dispatch\\] begin get_home_dir\n\\[native-dispatch\\] returned get_home_dir\n"
      "(.*\n)*\\[native-dispatch\\] begin Open_url\n\\[native-dispatch\\] returned Open_url\n"
      "\\[native-dispatch\\] begin open_url \n\\[native-dispatch\\] returned open_url \n");
  EXPECT_TRUE(std::regex_search(err, lines)) << err;
}

// What the page's script sends for a payload: null for every value JSON has
// no text for, and bytes for a typed array. A command that reads no key
// answers whatever it was sent; one with only optional keys reads null as
// none given; one with a required key is refused as missing it.
TEST_F(ShellE2e, EachKindOfPayloadReachesEachKindOfCommandAsItsKeysSay) {
  test::E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  auto sent = app.eval(
      "const k = window.__KORV__, out = {};"
      "const payloads = {'null': null, 'a function': () => 1, 'a Symbol': Symbol('s'), 'NaN': NaN,"
      "  '{toJSON(){}}': {toJSON() {}}, '{}': {}, 'bytes': new Uint8Array([1, 2])};"
      "for (const command of ['has_pin', 'get_bb_state', 'open_url'])"
      "  for (const [what, payload] of Object.entries(payloads))"
      "    out[command + ' ' + what] = await k.invoke(command, payload).then((v) => ({ok: v}), (e) => ({err: String(e)}));"
      "out.given = await k.invoke('get_bb_state', {businessId: null});"
      "return out;");
  ASSERT_TRUE(sent) << sent.error();
  const Json not_given = (*sent)["given"];
  const Json missing_url{{"err", "invalid args `url` for command `open_url`: command open_url missing required key url"}};
  for (const char* what : {"null", "a function", "a Symbol", "NaN", "{toJSON(){}}", "{}", "bytes"}) {
    SCOPED_TRACE(what);
    const bool bytes = std::string_view(what) == "bytes";
    const Json bb_state = bytes ? Json{{"err", "invalid args `businessId` for command `get_bb_state`: command "
                                               "get_bb_state expected a value for key businessId but the IPC call used "
                                               "a bytes payload"}}
                                : Json{{"ok", not_given}};
    const Json url = bytes ? Json{{"err", "invalid args `url` for command `open_url`: command open_url expected a "
                                          "value for key url but the IPC call used a bytes payload"}}
                           : missing_url;
    EXPECT_EQ((*sent)[fmt::format("has_pin {}", what)], (Json{{"ok", false}}));
    EXPECT_EQ((*sent)[fmt::format("get_bb_state {}", what)], bb_state);
    EXPECT_EQ((*sent)[fmt::format("open_url {}", what)], url);
  }
}

TEST_F(ShellE2e, WithoutTheVariableNoDiagnostics) {
  test::E2eApp app({.unset_env = {"KORV_STARTUP_DIAGNOSTICS"}});
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.invoke("get_home_dir"));
  EXPECT_EQ(app.stderr_text().find("[native-dispatch]"), std::string::npos);
}

// The shutdown events after the start-up ones: the close request first,
// "app-exit" and "updater-resource-cleanup" last.
void expect_close_sequence(const fs::path& home) {
  auto events = lifecycle(home);
  ASSERT_GE(events.size(), 6u);
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e["event"].get<std::string>());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"app-process-start", "app-setup-complete", "app-ready", "window-close-requested"}));
  EXPECT_EQ(events[3]["details"], (Json{{"window", "main"}}));
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"app-exit", "updater-resource-cleanup"}));
}

TEST_F(ShellE2e, LifeCycleOfAStartAndAClose) {
  test::E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(wait_until([&] { return event_names(app.home()).size() >= 3; }));
  EXPECT_EQ(lifecycle(app.home())[0]["details"]["executable"], fs::canonical(test::E2eApp::default_program()).string());

  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(20s), 0);
  expect_close_sequence(app.home());
}

TEST_F(ShellE2e, ClosingMainLeavesNoNodeChildBehind) {
  test::NodeStandIn node;
  test::E2eApp app({.env = test::kShortRoadOut, .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  // A Node child that never ends, started through the real IPC.
  const auto started = test::start_hanging_node_child(app, node);
  if (!started && started.error() == test::kNoNodeSubsystem) GTEST_SKIP() << started.error();
  ASSERT_TRUE(started) << started.error();
  const int hanging = *started;
  ASSERT_TRUE(test::process_alive(hanging));

  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(20s), 0);
  EXPECT_TRUE(test::wait_until_dead(hanging)) << "the Node child outlived the program";
  expect_close_sequence(app.home());
}

TEST_F(ShellE2e, RefusedRuntimeModeStartsNothingLocal) {
  test::TempDir home;
  test::write_file(home / ".korv" / "runtime-mode.json", R"({"version":1,"mode":"client-only"})");
  test::E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  auto status = app.invoke("runtime_mode_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Json{{"accountScoped", false}, {"businessTaskTransferVersion", 0}, {"clientOnly", false},
                           {"localWorkersAllowed", false}}));
  constexpr char kDisabled[] = "[Runtime] Local scheduler, bridge and tunnel watchdog disabled by runtime mode\n";
  EXPECT_TRUE(wait_until([&] { return count(app.stderr_text(), kDisabled) > 0; })) << app.stderr_text();
  // A bridge start waits out its delay on a thread of its own, named, and
  // then says at once that it was refused. Setup is over (the program
  // answered): such a thread would still wait now, or would have spoken, and
  // its line would be in the output once the program has ended.
  EXPECT_EQ(threads_named(app.pid(), startup::kBridgeStartThread), 0u);
  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(20s), 0);
  std::string err = app.stderr_text();
  EXPECT_EQ(count(err, kDisabled), 1u) << err;
  EXPECT_EQ(err.find("[Bridge]"), std::string::npos) << err;
}

TEST_F(ShellE2e, LegacyFolderMovesBeforeAnythingIsLogged) {
  test::TempDir home;
  test::write_file(home / ".quib" / "businesses.json", "[]");
  test::E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  EXPECT_NE(app.stdout_text().find("[migrate] Moved ~/.quib -> ~/.korv\n"), std::string::npos) << app.stdout_text();
  EXPECT_FALSE(fs::exists(home / ".quib"));
  EXPECT_EQ(test::read_file(home / ".korv" / "businesses.json"), "[]");
  auto names = event_names(home.path());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "app-process-start");
}

TEST_F(ShellE2e, SelfCheckOfACompleteFrontend) {
  test::TempDir home;
  test::E2eApp app({.home = home.path(), .args = {"first", "--verify-frontend-assets", "last"},
                    .wait_until_loaded = false});
  EXPECT_EQ(app.wait_exit(30s), 0) << app.stderr_text();
  EXPECT_EQ(app.stdout_text(),
            "Frontend directory and all four startup assets verified\nAll four packaged orb overlays verified\n"
            "Both packaged room scene assets verified\n");
  EXPECT_FALSE(fs::exists(home / ".korv"));
}

TEST_F(ShellE2e, SelfCheckStopsAtTheFirstMissingAsset) {
  // The program with the placeholder frontend holds index.html only.
  fs::path program = fs::path(KORV_BINARY_DIR) / "korvane";
  if (!fs::exists(program)) GTEST_SKIP() << "korvane is not built";
  test::TempDir home;
  test::E2eApp app({.home = home.path(), .args = {"--verify-frontend-assets"}, .wait_until_loaded = false,
                    .program = program});
  EXPECT_EQ(app.wait_exit(30s), 101);
  EXPECT_EQ(app.stdout_text(), "");
  EXPECT_NE(app.stderr_text().find("Missing startup asset: windows-operator-overlay.html"), std::string::npos)
      << app.stderr_text();
  EXPECT_FALSE(fs::exists(home / ".korv"));
}

TEST_F(ShellE2e, SwitchMustMatchExactly) {
  test::E2eApp app({.args = {"--verify-frontend-assets=1", "--Verify-Frontend-Assets"}});
  ASSERT_TRUE(app.started()) << app.started().error();  // a normal start with its window
  EXPECT_EQ(app.stdout_text().find("verified"), std::string::npos);
}

}  // namespace
}  // namespace korv
