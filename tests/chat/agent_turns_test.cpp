#include <gtest/gtest.h>

#include <filesystem>

#include "chat_test_support.hpp"
#include "node/node_api.hpp"
#include "support/fake_node.hpp"
#include "support/temp_dir.hpp"

namespace korv::chat {
namespace {
namespace fs = std::filesystem;
using test::outcome;

class BlockingTurns : public test::ChatTest {};

constexpr const char* kDone = R"({"success":true,"data":{"response":"ok","steps":[],"finished":true}})";

TEST_F(BlockingTurns, OptionalValuesTakeTheirPlacesInTheArgumentList) {
  struct Case {
    std::string command;
    Json args;
    std::vector<std::string> expected;
  };
  const Json base = {{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}};
  auto with = [&](Json extra) {
    Json j = base;
    j.update(extra);
    return j;
  };
  const std::vector<Case> cases = {
      {"send_agent_message", base, {"send-agent-message", "p", "t", "m", "", "", ""}},
      {"send_agent_message", with({{"workingDirectory", "/w"}, {"modelOverride", "ignored"}}),
       {"send-agent-message", "p", "t", "m", "/w", "", ""}},
      {"news_scan_agent_message", with({{"providerOverride", "prov"}, {"workingDirectory", nullptr}}),
       {"send-agent-message", "p", "t", "m", "", "", "prov"}},
      {"news_scan_agent_message", with({{"workingDirectory", "/w"}, {"modelOverride", "mod"}, {"providerOverride", "prov"}}),
       {"send-agent-message", "p", "t", "m", "/w", "mod", "prov"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    std::vector<std::string> seen;
    node::ScopedNodeRunner fake([&](const std::vector<std::string>& args) -> Result<std::string> {
      seen = test::read_node_args(args);
      return kDone;
    });
    test::Ipc ipc;
    EXPECT_EQ(outcome(ipc.call(c.command, c.args)),
              R"({"response":"ok","steps":[],"finished":true,"needsConfirmation":null,"usage":null})");
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(BlockingTurns, ALongMessageTravelsInAFileThatIsGoneWhenTheTurnAnswers) {
  for (const bool node_fails : {false, true}) {
    SCOPED_TRACE(node_fails ? "node call failed" : "node call succeeded");
    const std::string message(2001, 'x');
    std::string arg;
    std::string content;
    node::ScopedNodeRunner fake([&](const std::vector<std::string>& args) -> Result<std::string> {
      arg = args[3];
      if (arg.starts_with("@kvmsg:")) content = test::read_file(arg.substr(7));
      if (node_fails) return fail("Failed to execute node: gone");
      return kDone;
    });
    test::Ipc ipc;
    auto answer = ipc.call("send_agent_message", {{"projectId", "p"}, {"topicId", "t"}, {"message", message}});
    EXPECT_EQ(answer.has_value(), !node_fails);
    ASSERT_TRUE(arg.starts_with("@kvmsg:"));
    EXPECT_EQ(content, message);
    EXPECT_FALSE(fs::exists(arg.substr(7)));
  }
}

TEST_F(BlockingTurns, ASuccessfulTurnTellsTheBridgeWhatHappened) {
  struct Case {
    std::string reply;
    std::string expected;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {R"({"success":false,"data":{"response":"r","steps":[],"finished":false},"error":"x"})",
       R"({"response":"r","steps":[],"finished":false,"needsConfirmation":null,"usage":null})", {"history p t"}},
      {R"({"success":true,"data":{"response":"r","steps":[],"finished":false,"needsConfirmation":{"toolName":"pay","nonce":"n1"}}})",
       R"({"response":"r","steps":[],"finished":false,"needsConfirmation":{"nonce":"n1","toolName":"pay"},"usage":null})",
       {R"(confirm {"nonce":"n1","toolName":"pay"} p t)"}},
      {R"({"success":true,"data":{"response":"r","steps":[],"finished":true,"needsConfirmation":null}})",
       R"({"response":"r","steps":[],"finished":true,"needsConfirmation":null,"usage":null})", {"history p t"}},
      {R"({"success":true})", "ERR:Unknown error", {}},
      {R"({"success":true,"data":"done"})",
       "ERR:Failed to parse response: invalid type: string \"done\", expected struct AgentResponse at line 1 column 29",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    bridge.clear();
    node::ScopedNodeRunner fake([&](const std::vector<std::string>&) -> Result<std::string> { return c.reply; });
    test::Ipc ipc;
    EXPECT_EQ(outcome(ipc.call("send_agent_message", {{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}})),
              c.expected);
    EXPECT_EQ(bridge.notices(), c.notices);
  }
}

}  // namespace
}  // namespace korv::chat
