// The heartbeat commands as the dispatcher answers them: the managed store is
// supplied by the application, the status object lists its keys sorted and
// the triggered response its fields in declared order.
#include <gtest/gtest.h>

#include "heartbeat_world.hpp"
#include "support/fake_app.hpp"
#include "support/ipc_harness.hpp"

namespace korv::heartbeat {
// Sends command names and JSON arguments through a dispatcher that holds the heartbeat commands,
// and checks the answers as text. The commands work on the store that the fake app manages, which
// runs over a driven world with scripted agent replies and a scripted clock. The calls build on
// one another: the first good init sets the workspace that the later trigger, status and reload
// use.
void register_commands(CommandTable&);
namespace {

TEST(HeartbeatCommands, AnswersThroughTheDispatcher) {
  test::DrivenHeartbeat driven;
  test::TempDir workspace;
  test::write_file(workspace / "HEARTBEAT.md", "- [ ] Stock [target=ui]\n");
  test::FakeApp app;
  app.states().manage(std::make_shared<HeartbeatStore>(driven.world()));
  test::IpcHarness ipc(app, {&register_commands});
  auto call = [&](const std::string& command, const Json& args = Json::object()) {
    return test::outcome(ipc.call(command, args));
  };

  EXPECT_EQ(call("heartbeat_init"),
            "ERR:invalid args `workspaceDir` for command `heartbeat_init`: command heartbeat_init missing required key "
            "workspaceDir");
  EXPECT_EQ(call("heartbeat_init", {{"workspaceDir", workspace.path().string()}}), R"("Heartbeat initialized")");
  // A folder text that a NUL would cut short leaves the workspace as it was.
  EXPECT_EQ(call("heartbeat_init", {{"workspaceDir", workspace.path().string() + std::string(1, '\0') + "/elsewhere"}}),
            "ERR:Failed to read HEARTBEAT.md: Path holds a NUL byte");
  // The store was built before this reply was set, so the world looks at driven as it stands
  // during the call. An answer for "stock" also shows that the refused init kept the first folder.
  driven.replies = {test::agent_reply("STATUS: WARNING\nMESSAGE: two left")};
  // Taken before the trigger because the clock moves on during the cycle: start t + 1, result t +
  // 2, response t + 3, end t + 4.
  const auto t = driven.clock_ms;
  EXPECT_EQ(call("heartbeat_trigger"),
            fmt::format(R"({{"timestamp":{},"status":"HEARTBEAT_ALERT","results":[{{"check_id":"stock","status":"warning",)"
                        R"("message":"two left","timestamp":{},"target":"ui","channel":null}}],"summary":"1 issue(s) detected:\n  stock: two left"}})",
                        t + 3, t + 2));
  EXPECT_EQ(app.payloads("heartbeat-response").size(), 1u);
  EXPECT_EQ(call("heartbeat_status"),
            fmt::format(R"({{"checksCount":1,"enabled":true,"interval":30,"lastExecution":{{"alerts":1,"checks":1,"end_time":{},)"
                        R"("id":"hb-{}","response":{{"results":[{{"channel":null,"check_id":"stock","message":"two left","status":"warning",)"
                        R"("target":"ui","timestamp":{}}}],"status":"HEARTBEAT_ALERT","summary":"1 issue(s) detected:\n  stock: two left",)"
                        R"("timestamp":{}}},"start_time":{},"status":"complete"}},"running":false,"withinActiveHours":true}})",
                        t + 4, t / 1000, t + 2, t + 3, t + 1));
  EXPECT_EQ(call("heartbeat_stop"), R"("Heartbeat stopped")");
  EXPECT_EQ(call("heartbeat_reload"), R"("Heartbeat reloaded")");
  // The folder is still known after a stop. The comma in the pattern keeps a count such as 10 from
  // matching.
  EXPECT_NE(call("heartbeat_status").find(R"("checksCount":1,)"), std::string::npos);
}

}  // namespace
}  // namespace korv::heartbeat
