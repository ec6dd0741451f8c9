#include <gtest/gtest.h>

#include <filesystem>

#include "chat_test_support.hpp"
#include "node/node_api.hpp"
#include "support/temp_dir.hpp"
#include "voice/voice_state.hpp"

namespace korv::voice {
void register_commands(CommandTable&);
}

namespace korv::chat {
void register_commands(CommandTable&);

namespace {
namespace fs = std::filesystem;
using test::outcome;

class Conversations : public test::ChatTest {};

TEST_F(Conversations, ProjectsTopicsAndMessagesRoundTripThroughTheNodeProgram) {
  test::Ipc ipc;
  EXPECT_EQ(outcome(ipc.call("create_project", {{"name", "Launch Plan"}})), R"({"id":"launch-plan","name":"Launch Plan"})");
  EXPECT_EQ(outcome(ipc.call("list_projects")), R"([{"id":"launch-plan","name":"Launch Plan"}])");
  EXPECT_EQ(outcome(ipc.call("create_topic", {{"projectId", "launch-plan"}, {"name", "Pricing"}})),
            R"({"id":"pricing","name":"Pricing"})");
  // Through the persistent general worker.
  EXPECT_EQ(outcome(ipc.call("ensure_default_topics",
                             {{"projectId", "launch-plan"}, {"defaultsJson", R"(["General","Pricing"])"}})),
            R"([{"id":"general","name":"General"},{"id":"pricing","name":"Pricing"}])");

  const Json where = {{"projectId", "launch-plan"}, {"topicId", "pricing"}};
  Json append = where;
  append["role"] = "user";
  append["content"] = "What should we charge?";
  EXPECT_EQ(outcome(ipc.call("append_chat_message", append)), "null");
  EXPECT_EQ(bridge.notices(), std::vector<std::string>{"history launch-plan pricing"});
  EXPECT_EQ(outcome(ipc.call("get_history", where)), R"([{"content":"What should we charge?","role":"user"}])");

  EXPECT_EQ(outcome(ipc.call("delete_topic", where)), "null");
  EXPECT_EQ(outcome(ipc.call("list_topics", {{"projectId", "launch-plan"}})), R"([{"id":"general","name":"General"}])");
  EXPECT_EQ(outcome(ipc.call("delete_topic", where)), "ERR:Topic not found");
}

// A voice greeting is recorded in the conversation before its answer: a
// history read sent after it sees both of its messages.
TEST_F(Conversations, AGreetingIsInTheHistoryOnceItHasAnswered) {
  test::IpcHarness ipc({&register_commands, &voice::register_commands}, test::NodeStandIn::shared().resource_dir());
  ipc.app().states().manage(std::make_shared<voice::VoiceState>());
  fs::create_directories(korv_dir());
  test::write_file(korv_dir() / "config.json", R"({"voiceEnabled":false})");
  ASSERT_EQ(outcome(ipc.call("create_project", {{"name", "Default"}})), R"({"id":"default","name":"Default"})");
  ASSERT_EQ(outcome(ipc.call("create_topic", {{"projectId", "default"}, {"name", "General"}})),
            R"({"id":"general","name":"General"})");
  EXPECT_EQ(outcome(ipc.call("speak_greeting", {{"text", "Good morning!"}})), "null");
  EXPECT_EQ(outcome(ipc.call("get_history", {{"projectId", "default"}, {"topicId", "general"}})),
            R"([{"content":"[Voice session started]","role":"user"},{"content":"Good morning!","role":"assistant"}])");
}

TEST_F(Conversations, RepliesAreUnwrappedByEachCommandsRule) {
  struct Case {
    std::string command;
    Json args;
    std::string reply;
    std::string expected;
  };
  const Json pt = {{"projectId", "p"}, {"topicId", "t"}};
  Json agent_messages = Json::array();
  for (int i = 1; i <= 250; ++i) agent_messages.push_back(Json{{"n", i}});
  Json last_200 = Json::array();
  for (int i = 51; i <= 250; ++i) last_200.push_back(Json{{"n", i}});
  const std::vector<Case> cases = {
      {"list_projects", {}, R"({"success":false,"data":[]})", "[]"},
      {"create_project", {{"name", "x"}}, R"({"success":false,"data":{"name":"n","id":"i","extra":1},"error":"dropped"})",
       R"({"id":"i","name":"n"})"},
      {"create_topic", {{"projectId", "p"}, {"name", "x"}}, R"({"success":true})", "ERR:Unknown error"},
      {"create_topic", {{"projectId", "p"}, {"name", "x"}}, R"({"success":false,"error":""})", "ERR:"},
      {"list_topics", {{"projectId", "p"}}, R"({"success":true,"data":[{"id":7,"name":"x"}]})",
       "ERR:Failed to parse response: invalid type: integer `7`, expected a string at line 1 column 31"},
      {"list_topics", {{"projectId", "p"}}, "[Node] starting\n{\"success\":true}",
       "ERR:Failed to parse response: expected value at line 1 column 2"},
      {"delete_topic", pt, R"({"success":true,"error":"ignored"})", "null"},
      {"delete_topic", pt, R"({"success":false,"data":{}})", "ERR:Unknown error"},
      {"send_message", {{"projectId", "p"}, {"topicId", "t"}, {"message", "hi"}},
       R"({"success":true,"data":{"response":"hello \"you\""}})", R"("hello \"you\"")"},
      {"send_message", {{"projectId", "p"}, {"topicId", "t"}, {"message", "hi"}}, R"({"success":true,"data":{}})",
       "ERR:Failed to parse response: missing field `response` at line 1 column 25"},
      {"get_history", pt, Json{{"success", true}, {"data", {{"messages", Json::array()}, {"agentMessages", agent_messages}}}}.dump(),
       last_200.dump()},
      {"get_history", pt,
       R"({"success":true,"data":{"messages":[{"role":"user","content":"a"},["assistant","b"]],"agentMessages":[]}})",
       R"([{"content":"a","role":"user"},{"content":"b","role":"assistant"}])"},
      {"get_history", pt, "Log line", "ERR:Failed to parse response: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " <- " + c.reply);
    node::ScopedNodeRunner fake([&](const std::vector<std::string>&) -> Result<std::string> { return c.reply; });
    test::Ipc ipc;
    EXPECT_EQ(outcome(ipc.call(c.command, c.args)), c.expected);
  }
}

TEST_F(Conversations, AppendTellsTheBridgeOnlyWhatTheNodeProgramStored) {
  struct Case {
    Result<std::string> reply;
    std::string expected;
    bool notice;
  };
  const std::vector<Case> cases = {
      {R"({"success":true})", "null", true},
      // The method may print nothing: the call itself succeeded.
      {"", "null", true},
      {"\n", "null", true},
      {R"({"success":false,"error":"Topic not found"})", "ERR:Topic not found", false},
      {R"({"success":false})", "ERR:Unknown error", false},
      {"Stored.", "ERR:Failed to parse response: expected value at line 1 column 1", false},
      {fail("Failed to execute node: Argument list too long"), "ERR:Failed to execute node: Argument list too long",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    bridge.clear();
    node::ScopedNodeRunner fake([&](const std::vector<std::string>&) { return c.reply; });
    test::Ipc ipc;
    EXPECT_EQ(outcome(ipc.call("append_chat_message",
                               {{"projectId", "p"}, {"topicId", "t"}, {"role", "user"}, {"content", "c"}})),
              c.expected);
    EXPECT_EQ(bridge.notices().size(), c.notice ? 1u : 0u);
  }
}

TEST_F(Conversations, AMessageOfOneMebibyteReachesTheNodeProgramIntact) {
  std::string message;
  message.reserve(1 << 20);
  for (std::size_t i = 0; message.size() < (1u << 20) - 64; ++i) message += "line " + std::to_string(i) + " \xE2\x9C\x93 \"q\"\n";
  message.resize(1 << 20, '.');
  test::Ipc ipc;
  ASSERT_EQ(outcome(ipc.call("create_project", {{"name", "P"}})), R"({"id":"p","name":"P"})");
  ASSERT_TRUE(ipc.call("create_topic", {{"projectId", "p"}, {"name", "T"}}));

  const Json where = {{"projectId", "p"}, {"topicId", "t"}};
  Json send = where;
  send["message"] = message;
  EXPECT_EQ(outcome(ipc.call("send_message", send)), "\"echo: " + std::to_string(message.size()) + " bytes\"");
  Json append = where;
  append["role"] = "user";
  append["content"] = message;
  EXPECT_EQ(outcome(ipc.call("append_chat_message", append)), "null");

  for (const char* method : {"send-message", "chat-append"}) {
    SCOPED_TRACE(method);
    auto calls = stand_in().records_for(method);
    ASSERT_EQ(calls.size(), 1u);
    const std::string index = std::string(method) == "send-message" ? "3" : "4";
    EXPECT_EQ(calls[0]["kvmsg"][index], message);
    const std::string arg = calls[0]["rawArgv"][std::stoi(index)];
    ASSERT_TRUE(arg.starts_with("@kvmsg:"));
    EXPECT_FALSE(fs::exists(arg.substr(7))) << "the spill file outlived the call";
  }
  auto history = ipc.json("get_history", where);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0]["content"], message);
  EXPECT_EQ((*history)[2]["content"], message);
}

}  // namespace
}  // namespace korv::chat
