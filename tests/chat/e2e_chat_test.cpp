// Streamed agent turns through the real program: korvane_e2e under the test
// display, its page calling window.__KORV__, the stand-in Node program as the
// agent.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "chat/agent_stream.hpp"
#include "support/e2e_test.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kMethod = "send-agent-message-stream";

using test::wait_until;  // with a deadline a busy machine meets

class ChatE2e : public test::E2eTest {
 protected:

  // Starts a turn in the page without waiting for it; its outcome lands in
  // window.__turns[name] as {ok: value} or {err: text}.
  static std::string start_turn(const std::string& name, const std::string& message) {
    const Json args = {{"projectId", "p1"}, {"topicId", "t1"}, {"message", message}};
    return "window.__turns = window.__turns || {}; window.__turns[" + Json(name).dump() +
           "] = window.__KORV__.invoke('send_agent_message_stream', " + args.dump() +
           ").then((v) => ({ok: v}), (e) => ({err: e})); return null;";
  }
  static std::string await_turn(const std::string& name) {
    return "return await window.__turns[" + Json(name).dump() + "];";
  }
  // The pid of the n-th streamed child the stand-in saw (1-based).
  static int child_pid(test::NodeStandIn& node, std::size_t n) {
    if (!wait_until([&] { return node.records_for(kMethod).size() >= n; })) return -1;
    return node.records_for(kMethod)[n - 1]["pid"].get<int>();
  }
};

TEST_F(ChatE2e, AStreamedTurnDeliversItsProgressToThePageInOrderAndResolvesWithTheResponse) {
  test::NodeStandIn node;
  Json lines = Json::array();
  for (int i = 0; i < 300; ++i) lines.push_back({{"type", "token"}, {"content", "tok" + std::to_string(i)}});
  lines.push_back({{"type", "token_reset"}});
  lines.push_back({{"type", "step"}, {"step", {{"type", "tool"}, {"id", "s1"}, {"metadata", {{"z", 1}, {"a", 2}}}}}});
  lines.push_back({{"type", "token"}, {"content", "Fin\u00e9 \"quoted\"\n"}});
  node.script(kMethod, {{"lines", lines},
                        {"final",
                         {{"success", true},
                          {"data",
                           {{"response", "Done"},
                            {"steps", {{{"id", "s1"}, {"type", "tool"}, {"content", "ran"}, {"timestamp", 17}}}},
                            {"finished", true}}}}}});
  test::E2eApp app({.resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  ASSERT_TRUE(app.eval("window.__seen = []; for (const e of ['agent-stream-token', 'agent-stream-reset', "
                       "'agent-stream-step']) window.__KORV__.listen(e, (m) => window.__seen.push([m.event, "
                       "m.payload])); return null;"));
  auto response = app.invoke("send_agent_message_stream",
                             {{"projectId", "p1"}, {"topicId", "t1"}, {"message", "Plan the launch"}});
  ASSERT_TRUE(response) << response.error() << "\n" << app.stderr_text();
  EXPECT_EQ(*response, Json::parse(R"({"response":"Done","steps":[{"id":"s1","type":"tool","content":"ran",
      "timestamp":17,"metadata":null}],"finished":true,"needsConfirmation":null,"usage":null})"));

  auto seen = app.eval("return window.__seen;");
  ASSERT_TRUE(seen) << seen.error();
  Json expected = Json::array();
  for (int i = 0; i < 300; ++i)
    expected.push_back({"agent-stream-token", {{"content", "tok" + std::to_string(i)}, {"topicId", "t1"}}});
  expected.push_back({"agent-stream-reset", {{"topicId", "t1"}}});
  expected.push_back(
      {"agent-stream-step", {{"step", {{"id", "s1"}, {"metadata", {{"a", 2}, {"z", 1}}}, {"type", "tool"}}}, {"topicId", "t1"}}});
  expected.push_back({"agent-stream-token", {{"content", "Fin\u00e9 \"quoted\"\n"}, {"topicId", "t1"}}});
  EXPECT_EQ(*seen, expected);
}

TEST_F(ChatE2e, InterruptReachesTheChildAndStopEndsABlockedTurn) {
  test::NodeStandIn node;
  node.script(kMethod, {{"by_message",
                         {{"listen", {{"wait_interrupt", true}}},
                          {"hang",
                          {{"block", true},
                           {"stderr_text", "\n  provider timed out  \n"},
                           {"lines", {Json{{"type", "token"}, {"content", "working"}}}}}}}}});
  test::E2eApp app({.resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  EXPECT_EQ(app.invoke("interrupt_agent", {{"intent", "stop"}, {"message", ""}}).error(),
            "No agent process is running");
  ASSERT_TRUE(app.eval(start_turn("listen", "listen")));
  const int listening = child_pid(node, 1);
  ASSERT_GT(listening, 0);
  const std::string message = "Prefer the \"cheap\" option \u2713\nand report";
  // The turn's child is registered right after it starts; retry until then.
  Result<Json> interrupted = fail("not sent");
  ASSERT_TRUE(wait_until([&] {
    interrupted = app.invoke("interrupt_agent", {{"intent", "redirect"}, {"message", message}});
    return interrupted.has_value();
  })) << interrupted.error();
  EXPECT_EQ(*interrupted, nullptr);
  auto done = app.eval(await_turn("listen"));
  ASSERT_TRUE(done) << done.error();
  const std::string line = chat::interrupt_line("redirect", message);
  EXPECT_EQ((*done)["ok"]["response"], "interrupted: " + line.substr(0, line.size() - 1));
  EXPECT_EQ(test::read_file(node.resource_dir() / "stand-in" / ("agent-stdin-" + std::to_string(listening) + ".bin")),
            line);

  ASSERT_TRUE(app.listen_events("agent-stream-token"));
  ASSERT_TRUE(app.eval(start_turn("hang", "hang")));
  const int hanging = child_pid(node, 2);
  ASSERT_GT(hanging, 0);
  // The child writes its standard error before its first token: once the token
  // is in the page, the text the stopped turn must report is in the pipe.
  ASSERT_TRUE(app.wait_events("agent-stream-token", 1));
  // stop_agent does nothing until the slot holds the child; the turn ends once it did.
  ASSERT_TRUE(wait_until([&] {
    EXPECT_TRUE(app.invoke("stop_agent"));
    return !test::process_alive(hanging);
  }));
  auto stopped = app.eval(await_turn("hang"));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (Json{{"err", "No response received from agent\nprovider timed out"}}));
}

TEST_F(ChatE2e, ClosingTheAppDuringATurnLeavesNoAgentChildBehind) {
  test::NodeStandIn node;
  node.script(kMethod, {{"block", true}});
  test::E2eApp app({.env = test::kShortRoadOut, .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.eval(start_turn("a", "first")));
  const int first = child_pid(node, 1);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(test::process_alive(first));
  // A second turn waits behind the first (both change the chats).
  ASSERT_TRUE(app.eval(start_turn("b", "second")));

  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
  EXPECT_TRUE(test::wait_until_dead(first)) << "the running agent child outlived the program";
  for (const Json& r : node.records_for(kMethod))
    EXPECT_TRUE(test::wait_until_dead(r["pid"].get<int>())) << "an agent child outlived the program";
}

}  // namespace
}  // namespace korv
