/*
 * Checks a streamed agent turn at two levels: single output lines and the interrupt line as pure
 * functions, then whole turns through the command call against a scripted child process. A test
 * scripts the child first and then calls the command, or starts it on another thread when it must
 * act on the child while the turn runs. In that case it waits until the child's pid is in the
 * agent slot before it interrupts, stops or kills. The slots belong to the process and not to a
 * dispatcher, so overlapping turns share them. Results are compared as text, with "ERR:" in front
 * of an error, next to the events, the bridge notices and the slots left behind.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "chat/agent_process.hpp"
#include "chat/agent_stream.hpp"
#include "chat_test_support.hpp"
#include "crash/exit_cleanup.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv::chat {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::outcome;

// A known progress type with a usable field is an Event. The same type with its field missing or
// of the wrong kind is a Skip, so a malformed token can't displace the reply. Other non-empty
// lines, JSON or not, are Reply candidates.
TEST(StreamLines, EachLineIsAnEventNothingOrAReplyCandidate) {
  using K = StreamLine::Kind;
  struct Case {
    std::string line;
    K kind;
    std::string event;
    std::string payload;
  };
  // The topic id holds a quote, so the payload has to carry it escaped. It stands last in each
  // expected payload because keys are sorted: "content" and "step" both come before "topicId".
  const std::string topic = R"("topicId":"t\"1")";
  // Near pairs mark the borders: a step of null is still an event, while a step that is absent is
  // skipped; a token object followed by " and more" is no longer JSON and becomes a Reply. In the
  // nested step, object keys are sorted at each depth (z, a becomes a, z) but the array keeps its
  // order, 2 first.
  const std::vector<Case> cases = {
      {"", K::Skip, "", ""},
      {R"({"type":"token","content":"hi \u00e9"})", K::Event, "agent-stream-token",
       "{\"content\":\"hi \xC3\xA9\"," + topic + "}"},
      {R"({"content":5,"type":"token"})", K::Skip, "", ""},
      {R"({"type":"token"})", K::Skip, "", ""},
      {R"({"type":"token_reset","content":"x"})", K::Event, "agent-stream-reset", "{" + topic + "}"},
      {R"({"type":"step","step":{"z":1,"a":{"y":[2,{"d":0,"c":1}],"b":3}}})", K::Event, "agent-stream-step",
       R"({"step":{"a":{"b":3,"y":[2,{"c":1,"d":0}]},"z":1},)" + topic + "}"},
      {R"({"type":"step","step":null})", K::Event, "agent-stream-step", R"({"step":null,)" + topic + "}"},
      {R"({"type":"step"})", K::Skip, "", ""},
      {R"({"type":"done"})", K::Reply, "", ""},
      {R"({"type":5})", K::Reply, "", ""},
      {R"({"success":true})", K::Reply, "", ""},
      {R"(["token"])", K::Reply, "", ""},
      {R"("token")", K::Reply, "", ""},
      {"[Agent] thinking", K::Reply, "", ""},
      {R"({"type":"token","content":"x"} and more)", K::Reply, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = classify_stream_line(c.line, "t\"1");
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.event, c.event);
    EXPECT_EQ(got.payload, c.payload);
  }
}

// The newline inside the message is escaped, so the one raw newline is the terminator and an
// interrupt stays a single line whatever its text.
TEST(StreamLines, InterruptLineKeepsItsKeyOrder) {
  EXPECT_EQ(interrupt_line("redirect", "say \"hi\"\n"),
            "{\"intent\":\"redirect\",\"message\":\"say \\\"hi\\\"\\n\",\"type\":\"interrupt\"}\n");
}

class StreamedTurns : public test::ChatTest {
 protected:
  static constexpr const char* kMethod = "send-agent-message-stream";
  void knobs(const Json& k) { stand_in().script(kMethod, k); }

  // Keys in extra win over the three defaults, and a null given there stays in the arguments as
  // null.
  static Json turn(const std::string& message, Json extra = Json::object()) {
    Json args = {{"projectId", "p"}, {"topicId", "t1"}, {"message", message}};
    args.update(extra);
    return args;
  }
  // The dispatcher is captured by reference and must outlive the call, so tests declare it before
  // the future. The arguments are copied, as the caller's temporary is gone by the time the thread
  // runs.
  std::future<Result<std::string>> start(test::Ipc& ipc, Json args) {
    return std::async(std::launch::async, [&ipc, args] { return ipc.call("send_agent_message_stream", args); });
  }
  // The pid of the n-th streamed child (1-based), once AGENT_PID holds it.
  int wait_for_child(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + korv::test::kBusyMachineWait;
    while (std::chrono::steady_clock::now() < until) {
      auto calls = stand_in().records_for(kMethod);
      // Two signs are needed: the record shows that the child has started, the slot shows that the
      // turn has adopted it. With the record alone, an interrupt or stop could come before the
      // slot is filled.
      if (calls.size() >= n) {
        const int pid = calls[n - 1]["pid"];
        if (agent_process::agent_pid() == static_cast<std::uint32_t>(pid)) return pid;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "child " << n << " never became the running agent";
    return -1;
  }
  fs::path stdin_record(int pid) const {
    return NodeStandIn::shared().resource_dir() / "stand-in" / ("agent-stdin-" + std::to_string(pid) + ".bin");
  }
  using NodeStandIn = test::NodeStandIn;
};

// The script mixes in what must not disturb the turn: a token with a number gives no event, a line
// ending in a carriage return still parses, the blank last line doesn't replace the reply, and
// exit code 3 doesn't turn the answer into an error.
TEST_F(StreamedTurns, ProgressBecomesEventsInOrderAndTheLastOtherLineIsTheReply) {
  knobs({{"lines",
          {Json{{"type", "token"}, {"content", "Hel"}}, Json{{"type", "token"}, {"content", 7}},
           "{\"type\":\"token\",\"content\":\"lo\"}\r", Json{{"type", "token_reset"}},
           Json{{"type", "step"}, {"step", {{"type", "tool"}, {"id", "s1"}}}},
           R"({"success":false,"error":"ignored","data":{"response":"Hello","steps":[],"finished":true,"usage":{"out":2,"in":1}}})",
           ""}},
         {"no_reply", true},
         {"exit_code", 3}});
  test::Ipc ipc;
  // The envelope says success false with an error, yet its data is the answer: data, when present,
  // outweighs both. The missing needsConfirmation is filled in as null.
  EXPECT_EQ(outcome(ipc.call("send_agent_message_stream", turn("hi"))),
            R"({"response":"Hello","steps":[],"finished":true,"needsConfirmation":null,"usage":{"in":1,"out":2}})");
  std::vector<std::string> seen;
  for (const auto& e : ipc.app().events()) seen.push_back(e.name + " " + e.payload);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(agent-stream-token {"content":"Hel","topicId":"t1"})",
                      R"(agent-stream-token {"content":"lo","topicId":"t1"})",
                      R"(agent-stream-reset {"topicId":"t1"})",
                      R"(agent-stream-step {"step":{"id":"s1","type":"tool"},"topicId":"t1"})",
                  }));
  EXPECT_EQ(bridge.notices(), std::vector<std::string>{"history p t1"});
  // A finished turn leaves nothing behind: neither the pid, the held standard input nor the list
  // of running children.
  EXPECT_FALSE(agent_process::agent_pid());
  EXPECT_FALSE(agent_process::agent_stdin_held());
  EXPECT_TRUE(agent_process::running_pids().empty());
}

TEST_F(StreamedTurns, TheReplyDecidesTheAnswer) {
  struct Case {
    std::string name;
    Json knobs;
    std::string expected;
    std::vector<std::string> notices;
  };
  // The last candidate wins even when it is a log line: "[Agent] done" opens like an array, so the
  // parse fails at the A in column 2. Standard error is added to the message with its outer blank
  // space trimmed and its inner line break and tab kept; when it is empty, no line break is added
  // either.
  const std::vector<Case> cases = {
      {"a log line after the reply becomes the reply",
       {{"lines", {R"({"success":true,"data":{"response":"r","steps":[],"finished":true}})", "[Agent] done"}},
        {"no_reply", true}},
       "ERR:Failed to parse response: expected value at line 1 column 2", {}},
      {"confirmation required",
       {{"final", {{"success", true}, {"data", {{"response", "r"}, {"steps", Json::array()}, {"finished", false},
                                                {"needsConfirmation", {{"toolName", "pay"}}}}}}}},
       R"({"response":"r","steps":[],"finished":false,"needsConfirmation":{"toolName":"pay"},"usage":null})",
       {R"(confirm {"toolName":"pay"} p t1)"}},
      {"envelope without data", {{"final", {{"success", false}, {"error", "Model refused"}}}}, "ERR:Model refused", {}},
      {"nothing on standard output",
       {{"no_reply", true}, {"stderr_text", "  \n Error: no key\n\tat main\n\n"}},
       "ERR:No response received from agent\nError: no key\n\tat main", {}},
      {"nothing at all", {{"no_reply", true}}, "ERR:No response received from agent", {}},
      {"a line that is not UTF-8", {{"raw_hex", "7b22ff227d0a"}}, "ERR:Read error: stream did not contain valid UTF-8",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is shared by the cases, so notices of the one before would otherwise count
    // here.
    bridge.clear();
    knobs(c.knobs);
    test::Ipc ipc;
    EXPECT_EQ(outcome(ipc.call("send_agent_message_stream", turn("m"))), c.expected);
    EXPECT_EQ(bridge.notices(), c.notices);
  }
}

TEST_F(StreamedTurns, TheChildGetsEightArgumentsAndALongMessageInAFile) {
  struct Case {
    std::string message;
    Json extra;
    bool spilled;
    std::vector<std::string> tail;  // workingDirectory, modelOverride, providerOverride
  };
  // An option that is absent or null is passed as an empty string, so the values after it keep
  // their positions: the "short" case gives "", "m1", "".
  const std::vector<Case> cases = {
      // The owner's message is in a file whatever its length: a command line is public.
      {std::string(2000, 'a'), Json::object(), true, {"", "", ""}},
      {std::string(2001, 'b'), {{"workingDirectory", "/w"}, {"providerOverride", "prov"}}, true, {"/w", "", "prov"}},
      {"short", {{"modelOverride", "m1"}, {"providerOverride", nullptr}}, true, {"", "m1", ""}},
  };
  test::Ipc ipc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // Without this the count of one call below would include the earlier cases.
    stand_in().clear_records();
    ASSERT_TRUE(ipc.call("send_agent_message_stream", turn(c.message, c.extra)));
    auto calls = stand_in().records_for(kMethod);
    ASSERT_EQ(calls.size(), 1u);
    const auto& argv = calls[0]["argv"];
    ASSERT_EQ(argv.size(), 7u);  // after the script: the method and six values
    EXPECT_EQ(argv[1], "p");
    EXPECT_EQ(argv[2], "t1");
    const std::string message_arg = calls[0]["rawArgv"][3];
    if (c.spilled) {
      // The argument is the seven-character prefix "@kvmsg:" followed by a path, hence substr(7)
      // below. The child could read the file while it ran, and by the time the call has returned
      // the file is gone.
      ASSERT_TRUE(message_arg.starts_with("@kvmsg:"));
      EXPECT_EQ(calls[0]["kvmsg"]["3"], c.message);
      EXPECT_FALSE(fs::exists(message_arg.substr(7)));
    } else {
      EXPECT_EQ(message_arg, c.message);
    }
    EXPECT_EQ((std::vector<std::string>{argv[4], argv[5], argv[6]}), c.tail);
  }
}

TEST_F(StreamedTurns, InterruptReachesTheChildByteForByte) {
  test::Ipc ipc;
  // With no child in the slot an interrupt is an error, unlike a stop, which succeeds with nothing
  // to do.
  EXPECT_EQ(outcome(ipc.call("interrupt_agent", {{"intent", "stop"}, {"message", "x"}})),
            "ERR:No agent process is running");

  knobs({{"wait_interrupt", true}});
  auto answer = start(ipc, turn("work"));
  const int pid = wait_for_child(1);
  const std::string message = "Use the \"cheaper\" plan \xE2\x9C\x93\nthen stop";
  EXPECT_EQ(outcome(ipc.call("interrupt_agent", {{"intent", "redirect"}, {"message", message}})), "null");
  ASSERT_EQ(answer.wait_for(korv::test::kBusyMachineWait), std::future_status::ready);
  const std::string line = interrupt_line("redirect", message);
  auto reply = Json::parse(outcome(answer.get()));
  // The child's reply quotes the line without its final newline, so one character is cut here; the
  // recorded standard input below must match with the newline included.
  EXPECT_EQ(reply["response"], "interrupted: " + line.substr(0, line.size() - 1));
  EXPECT_EQ(test::read_file(stdin_record(pid)), line);
}

TEST_F(StreamedTurns, StopEndsABlockedTurnWithTheTrimmedStandardError) {
  test::Ipc ipc;
  EXPECT_EQ(outcome(ipc.call("stop_agent")), "null");

  knobs({{"block", true}, {"lines", {Json{{"type", "token"}, {"content", "partial"}}}},
         {"stderr_text", "\n  model call pending  \n"}});
  auto answer = start(ipc, turn("work"));
  const int pid = wait_for_child(1);
  // Waiting for the token proves that the turn was already streaming when it is stopped. A token
  // is progress and no reply, so the answer is still "No response received".
  ASSERT_TRUE(ipc.app().wait_for("agent-stream-token"));
  EXPECT_EQ(outcome(ipc.call("stop_agent")), "null");
  ASSERT_EQ(answer.wait_for(korv::test::kBusyMachineWait), std::future_status::ready);
  EXPECT_EQ(outcome(answer.get()), "ERR:No response received from agent\nmodel call pending");
  EXPECT_TRUE(test::wait_until_dead(pid));
  EXPECT_FALSE(agent_process::agent_pid());
  EXPECT_TRUE(agent_process::running_pids().empty());
  // A turn that was stopped changes no history, so the bridge hears nothing.
  EXPECT_TRUE(bridge.notices().empty());
}

TEST_F(StreamedTurns, AnEarlierTurnEndingLeavesTheLaterChildInTheSlots) {
  knobs({{"by_message", {{"first", {{"block", true}}}, {"second", {{"wait_interrupt", true}}}}}});
  // One page's second turn waits for its first (both change the chats):
  // turns that overlap come from two dispatchers.
  test::Ipc ipc, other;
  auto first = start(ipc, turn("first"));
  const int first_pid = wait_for_child(1);
  auto second = start(other, turn("second"));
  const int second_pid = wait_for_child(2);
  // Both children count as running, although the slot has room for one pid and now holds the
  // second.
  EXPECT_EQ(agent_process::running_pids().size(), 2u);

  // The earlier child is still read by its own turn; when it ends, the slots
  // stay with the later one.
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_EQ(first.wait_for(korv::test::kBusyMachineWait), std::future_status::ready);
  EXPECT_EQ(outcome(first.get()), "ERR:No response received from agent");
  // The first turn gives up its own child on ending; clearing the slot regardless would cut the
  // second child off from interrupts.
  EXPECT_EQ(agent_process::agent_pid(), static_cast<std::uint32_t>(second_pid));
  // Sent through the first dispatcher, yet it reaches the child that the other one started, as the
  // slot is common to both.
  EXPECT_EQ(outcome(ipc.call("interrupt_agent", {{"intent", "i"}, {"message", "go"}})), "null");
  ASSERT_EQ(second.wait_for(korv::test::kBusyMachineWait), std::future_status::ready);
  EXPECT_TRUE(outcome(second.get()).find("interrupted: ") != std::string::npos);
  EXPECT_TRUE(agent_process::running_pids().empty());
}

// The exit sweep sets APP_EXITING for good, so it runs in a child process.
TEST_F(StreamedTurns, ExitStopsEveryAgentChildAndRefusesNewTurns) {
  // The threadsafe style starts the test program afresh for the child instead of just forking,
  // which matters as the turns run on threads of their own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, 0 if each check held, so the checks are gathered in
  // ok. The third turn must fail without starting a process, hence still two records. Output is
  // flushed by hand because _exit skips that along with the destructors.
  EXPECT_EXIT(
      {
        knobs({{"block", true}});
        test::Ipc ipc;
        test::Ipc other;  // a dispatcher holds its second turn behind its first
        auto first = start(ipc, turn("a"));
        const int first_pid = wait_for_child(1);
        auto second = start(other, turn("b"));
        const int second_pid = wait_for_child(2);
        exit_cleanup::run_stop_sequence(exit_cleanup::StopSequence::ExitEvent);
        bool ok = test::wait_until_dead(first_pid) && test::wait_until_dead(second_pid);
        constexpr auto kWait = korv::test::kBusyMachineWait;
        ok = ok && first.wait_for(kWait) == std::future_status::ready &&
             second.wait_for(kWait) == std::future_status::ready;
        ok = ok && outcome(first.get()) == "ERR:No response received from agent";
        ok = ok && outcome(ipc.call("send_agent_message_stream", turn("c"))) == "ERR:Application is shutting down";
        ok = ok && stand_in().records_for(kMethod).size() == 2;
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korv::chat
