// A burst of hostile calls of the skill commands through the real program:
// every call sent at once from the page, on both roads (the script message
// and, for data past the large-message limit, the POST), with a quick
// command and has_pin after them. Each call gets its one answer, and the
// program lives on.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e_test.hpp"
#include "support/hostile_rows_js.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;

class SkillBurstE2e : public test::E2eTest {};

// The burst in the page: every command of the skills with every hostile
// value in each of its keys, each key left out, and the whole payload
// hostile; large answers on both roads; then get_home_dir and has_pin. The
// answers as {count, answered, notAnswered, notText, large, last}; each
// answer is counted as it comes, so a call answered twice or never shows.
const std::string kLarge = R"JS(const LARGE = "L\u00e9\u20ac\u{1F600} ".repeat(30000);)JS";
const std::string kBurst = R"JS(
  const commands = {
    list_skills: ["workspaceDir"],
    get_skill: ["name", "workspaceDir"],
    save_skill: ["name", "content"],
    delete_skill: ["name"],
    skill_rag_init: ["workspaceDir"],
    skill_rag_query: ["userMessage", "workspaceDir"],
  };
  const calls = hostileRows(commands);
  // Large answers, to a small call and to a POSTed one (handed over).
  for (let i = 0; i < 10; i++)
    calls.push(["get_skill", {name: "large"}], ["get_skill", {name: "large", workspaceDir: "y".repeat(70000)}]);
  calls.push(["get_home_dir", {}]);
  calls.push(["has_pin", {}]);
  const answers = calls.map(() => 0);
  const outcomes = await Promise.all(calls.map(([command, args], i) =>
    window.__KORV__.invoke(command, args).then(
      (v) => { answers[i]++; return {ok: v}; },
      (e) => { answers[i]++; return {err: typeof e === "string" ? e : "not a string: " + String(e)}; })));
  const notAnswered = [];
  answers.forEach((n, i) => { if (n !== 1) notAnswered.push(calls[i][0] + " " + n); });
  const notText = outcomes.filter((o) => "err" in o && o.err.startsWith("not a string")).length;
  const large = outcomes.filter((o, i) => calls[i][0] === "get_skill" && calls[i][1] && calls[i][1].name === "large" &&
                                          o.ok && o.ok.body === LARGE).length;
  return {count: calls.length, answered: answers.filter((n) => n === 1).length, notAnswered, notText, large,
          last: outcomes.slice(-2)};
)JS";

TEST_F(SkillBurstE2e, EveryCallOfABurstIsAnsweredOnceAndTheProgramLivesOn) {
  test::NodeStandIn node;
  // The index is not written anywhere: a workspace of "/" is among the values.
  node.script("skill-rag-init", {{"reply", {{"success", true}, {"data", {{"indexed", 0}}}}}});
  // Relative folders are made below the program's working folder.
  test::TempDir work{"korv-skill-burst"};
  test::E2eApp app({.cwd = work.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  auto saved = app.eval(kLarge + "await window.__KORV__.invoke('save_skill', {name: 'large', content: LARGE}); return 1;");
  ASSERT_EQ(saved, Result<Json>(1));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto r = app.eval(kLarge + test::kHostileRowsJs + kBurst, 240s);
    ASSERT_TRUE(r) << r.error() << "\n" << app.stderr_text();
    EXPECT_GE((*r)["count"].get<int>(), 325);
    EXPECT_EQ((*r)["answered"], (*r)["count"]);
    EXPECT_EQ((*r)["notAnswered"], Json::array());
    EXPECT_EQ((*r)["notText"], 0);
    EXPECT_EQ((*r)["large"], 20);
    const Json& last = (*r)["last"];
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0]["ok"], app.home().string()) << last.dump();
    EXPECT_EQ(last[1]["ok"], false) << last.dump();
  }
  EXPECT_EQ(app.wait_exit(0ms), std::nullopt) << app.stderr_text();
  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(30s), 0) << app.stderr_text();
  test::expect_no_crash_said(app);
}

}  // namespace
}  // namespace korv
