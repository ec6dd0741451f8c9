// A pile of pending calls through the real window: a Node change held 15 s
// while the page has nothing else to say, a thousand calls behind and beside
// it, then the change released. WebKit lets go of the context its script
// messages are read in once it has gone unused for 10 s; every answer given
// after that is still built in a context the engine keeps, and the program
// lives on (see src/webview/ENGINE_OBJECTS.md).
//
// Built in the old context as they were, the answers ended the program in
// round 0, 2, 2 and 4 of four runs of five rounds (by SIGTRAP from WebKit's
// allocator or by SIGSEGV): the damage shows a round or more later, so each
// program runs five. A round takes 35 to 50 s, most of it the topics, which
// run one after the other, each a Node child: this folder's programs have a
// time limit of their own (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/e2e_test.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One round in the page: create_project (held by the stand-in until the
// test makes the release file), then CALLS calls, at most IN_FLIGHT at a time,
// each checked against what it must answer. Each answer is counted as it
// comes, so a call answered twice or never shows. `work` is a folder for
// the file saves and reads, `round` makes each round's names its own. The
// topics and the saved settings wait for the held change (they touch what it
// touches), so the page soon has IN_FLIGHT calls waiting and nothing more to
// say: `silence` is the longest time between two of its sends or answers.
const std::string kPile = R"JS(
  const k = window.__KORV__, CALLS = 1000, IN_FLIGHT = 150;
  const held = k.invoke('create_project', {name: 'held ' + round}).then(v => ({ok: v}), e => ({err: String(e)}));
  const calls = [];
  for (let i = 0; calls.length < CALLS; ++i) {
    const file = work + '/pile-' + round + '-' + i + '.txt', text = 'text ' + round + ' ' + i + ' \u00e9\u{1F600}';
    calls.push([['create_topic', {projectId: 'pile', name: 'topic ' + round + ' ' + i}],
                (v) => v && typeof v === 'object' && v.name === 'topic ' + round + ' ' + i]);
    calls.push([['get_config', {}], (v) => v && String(v.language).startsWith('pile ')]);
    calls.push([['save_config', {config: {language: 'pile ' + round + ' ' + i}}],
                (v) => v === 'Config saved successfully']);
    calls.push([['has_pin', {}], (v) => v === false]);
    calls.push([['fs_write_text_file', {path: file, content: text}], (v) => v === null]);
    calls.push([['fs_read_text_file', {path: file}], (v) => v === text]);
  }
  calls.length = CALLS;
  const answers = calls.map(() => 0), wrong = [];
  let next = 0, last = performance.now(), silence = 0;
  const mark = () => { const now = performance.now(); silence = Math.max(silence, now - last); last = now; };
  const worker = async () => {
    while (next < calls.length) {
      const i = next++, [[command, args], good] = calls[i];
      mark();
      await k.invoke(command, args).then(
          (v) => { mark(); answers[i]++; if (!good(v)) wrong.push(command + ' ' + i + ': ' + JSON.stringify(v)); },
          (e) => { mark(); answers[i]++; wrong.push(command + ' ' + i + ' failed: ' + String(e)); });
    }
  };
  await Promise.all(Array.from({length: IN_FLIGHT}, worker));
  const notOnce = [];
  answers.forEach((n, i) => { if (n !== 1) notOnce.push(calls[i][0][0] + ' ' + i + ' answered ' + n); });
  return {held: await held, count: calls.length, notOnce, wrong: wrong.slice(0, 20), wrongCount: wrong.length,
          silence};
)JS";

class PileE2e : public test::E2eTest {
 protected:
  // `rounds` rounds of the pile in one program, each with the change held
  // 15 s; then the program ends as a user closes it.
  void piles(int first, int rounds) {
    test::NodeStandIn node;
    test::TempDir work{"korv-pile"};
    const fs::path release = work / "release";
    node.script("create-project", {{"wait_for_file", release.string()}});
    test::E2eApp app({.env = test::kSchedulerHeldOff, .resource_dir = node.resource_dir()});
    ASSERT_TRUE(app.started()) << app.started().error();
    // A configuration for get_config to read.
    ASSERT_EQ(app.invoke("save_config", {{"config", {{"language", "pile start"}}}}),
              Result<Json>("Config saved successfully"));
    for (int round = first; round < first + rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      fs::remove(release);
      // Nothing but the pile reaches the page meanwhile (the eval's own
      // result comes at its end).
      std::thread releaser([&] {
        std::this_thread::sleep_for(15s);
        test::write_file(release, "go");
      });
      const auto started = std::chrono::steady_clock::now();
      auto r = app.eval("const round = " + std::to_string(round) + ", work = " + Json(work.path().string()).dump() +
                            ";" + kPile,
                        240s);
      releaser.join();
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      ASSERT_TRUE(r) << r.error() << "\nexit: " << app.wait_exit(5s).value_or(-1) << "\n" << app.stderr_text();
      std::cout << "round " << round << ": " << took.count() << " ms, the page silent for "
                << static_cast<long>((*r)["silence"].get<double>()) << " ms\n";
      // The engine lets go of its context after 10 s unused.
      EXPECT_GE((*r)["silence"].get<double>(), 11000) << "the page was not silent long enough to show anything";
      EXPECT_EQ((*r)["count"], 1000);
      EXPECT_EQ((*r)["notOnce"], Json::array());
      EXPECT_EQ((*r)["wrongCount"], 0) << (*r)["wrong"].dump();
      EXPECT_TRUE((*r)["held"].contains("ok")) << (*r)["held"].dump();
      EXPECT_EQ(app.wait_exit(0ms), std::nullopt) << app.stderr_text();
      test::expect_no_crash_said(app);
      if (HasFailure()) return;
    }
    EXPECT_EQ(app.invoke("has_pin"), Result<Json>(false));
    ASSERT_TRUE(app.close_main_window());
    EXPECT_EQ(app.wait_exit(30s), 0) << app.stderr_text();
    test::expect_no_crash_said(app);
  }
};

// Ten rounds, in two programs of five that run side by side.
TEST_F(PileE2e, CallsPiledBehindAHeldChangeAreAllAnsweredAndTheProgramLivesOn) { piles(0, 5); }
TEST_F(PileE2e, FiveMoreRoundsOfThePileInAnotherProgram) { piles(5, 5); }

}  // namespace
}  // namespace korv
