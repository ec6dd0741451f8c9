// Three thousand hostile calls at once through the real window, every one of
// them answered after the page has been silent for longer than WebKit keeps
// an unused JavaScript context: the program holds every POSTed call 14 s
// (KORV_E2E_HOLD_POSTS), the first call is one, and every call sent after it
// waits for it in the page's order. Each call gets its one answer and the
// program lives on (src/webview/ENGINE_OBJECTS.md).
//
// Its cost: a round takes about 17 s, 14 of them the hold (the engine lets
// go of its context after 10 s unused). Built in the old context as they
// were, the answers of the first round came through and the damage they did
// ended the program during the second round, in each of four runs (three by
// SIGSEGV, one by SIGTRAP from WebKit's allocator); the third round is the
// margin.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/e2e_test.hpp"
#include "support/hostile_rows_js.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;

class HostileBurstE2e : public test::E2eTest {};

// The table: each command with every hostile value in each of its keys, each
// key left out, and the whole payload hostile. The native commands' rows are
// repeated until CALLS; the Node program's (a child each) come once a round.
// Each answer is counted as it comes, so a call answered twice or never shows;
// a rejection must be a text. `silence` is the longest time between two of
// the page's sends or answers.
const std::string kHostileBurst = R"JS(
  const k = window.__KORV__, CALLS = 3000;
  const native = {
    get_home_dir: [], has_pin: [], verify_pin: ["pin"], get_config: [], list_businesses: [],
    fs_read_text_file: ["path"], fs_list_dir: ["path"], fs_read_image_data_url: ["path"],
    get_image_provider_settings: [], list_provider_keys: [],
  };
  const node = {list_skills: ["workspaceDir"], get_skill: ["name", "workspaceDir"], list_topics: ["projectId"]};
  const calls = hostileRows(node), table = hostileRows(native);
  for (let i = 0; calls.length < CALLS; ++i) calls.push(table[i % table.length]);
  // The held POST: large data, to a file of the work folder.
  const first = k.invoke("fs_write_text_file", {path: work + "/held-" + round + ".txt", content: "h".repeat(200000)});
  const answers = calls.map(() => 0);
  let last = performance.now(), silence = 0;
  const mark = () => { const now = performance.now(); silence = Math.max(silence, now - last); last = now; };
  const outcomes = await Promise.all(calls.map(([command, args], i) =>
    k.invoke(command, args).then(
      (v) => { mark(); answers[i]++; return v === undefined ? {undefinedValue: true} : {ok: true}; },
      (e) => { mark(); answers[i]++; return typeof e === "string" ? {err: true} : {notText: String(e)}; })));
  const notOnce = [];
  answers.forEach((n, i) => { if (n !== 1) notOnce.push(calls[i][0] + " " + i + " answered " + n); });
  return {count: calls.length, first: await first.then(v => v, e => "failed: " + e), notOnce: notOnce.slice(0, 20),
          notText: outcomes.filter((o) => "notText" in o).map((o) => o.notText).slice(0, 20),
          undefinedValues: outcomes.filter((o) => "undefinedValue" in o).length, silence};
)JS";

TEST_F(HostileBurstE2e, ThreeThousandHostileCallsAnsweredAfterALongSilenceEachGetTheirOneAnswer) {
  test::NodeStandIn node;
  test::TempDir work{"korv-hostile-burst"};
  test::E2eApp app({.env = {{"KORV_E2E_HOLD_POSTS", "14000"}}, .cwd = work.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  const std::string home = app.home().string();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto started = std::chrono::steady_clock::now();
    auto r = app.eval("const round = " + std::to_string(round) + ", work = " + Json(work.path().string()).dump() +
                          ";" + test::kHostileRowsJs + kHostileBurst,
                      240s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(r) << r.error() << "\nexit: " << app.wait_exit(5s).value_or(-1) << "\n" << app.stderr_text();
    std::cout << "round " << round << ": " << took.count() << " ms, the page silent for "
              << static_cast<long>((*r)["silence"].get<double>()) << " ms\n";
    EXPECT_GE((*r)["silence"].get<double>(), 11000) << "the page was not silent long enough to show anything";
    EXPECT_EQ((*r)["count"], 3000);
    EXPECT_EQ((*r)["first"], nullptr);
    EXPECT_EQ((*r)["notOnce"], Json::array());
    EXPECT_EQ((*r)["notText"], Json::array());
    EXPECT_EQ((*r)["undefinedValues"], 0);
    EXPECT_EQ(app.wait_exit(0ms), std::nullopt) << app.stderr_text();
    EXPECT_EQ(app.invoke("get_home_dir"), Result<Json>(home));
    EXPECT_EQ(app.invoke("has_pin"), Result<Json>(false));
    if (HasFailure()) break;
  }
  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(30s), 0) << app.stderr_text();
  test::expect_no_crash_said(app);
}

}  // namespace
}  // namespace korv
