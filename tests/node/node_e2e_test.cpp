#include <gtest/gtest.h>

#include <cstdlib>

#include "support/e2e_test.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::node {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NodeE2e : public test::E2eTest {};

// The real program with the stand-in as its resource folder, driven through
// window.__KORV__ in its page.
TEST_F(NodeE2e, CommandsReachTheNodeProgramThroughTheRealIpc) {
  test::NodeStandIn node;
  test::E2eApp app({.env = test::kSchedulerHeldOff, .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  // invoke_api: a worker method answers the worker's result text...
  EXPECT_EQ(app.invoke("invoke_api", {{"args", {"settings-kv-get", "theme"}}}),
            Json(R"({"data":{"args":["theme"],"method":"settings-kv-get"},"success":true})"));
  // ...and any other method the one-shot child's output as printed.
  EXPECT_EQ(app.invoke("invoke_api", {{"args", {"echo-args", "a b"}}}),
            Json(R"({"success":true,"data":{"args":["a b"]}})"));
  EXPECT_EQ(app.invoke("startup_init", {{"projectId", "p1"}, {"topicId", "t1"}}),
            Json({{"projectId", "p1"}, {"topicId", "t1"}}));
  EXPECT_EQ(app.invoke("audit_read", {{"limit", 5}}), Json({{"entries", Json::array()}, {"limit", "5"}}));
  EXPECT_EQ(app.invoke("get_mcp_status"), Json({{"data", {{"servers", Json::array()}}}, {"success", true}}));
  node.script("startup-batch", {{"reply", {{"success", false}}}});
  EXPECT_EQ(app.invoke("startup_init", {{"projectId", "p1"}, {"topicId", "t1"}}), Result<Json>(fail("Unknown error")));

  std::map<std::string, std::string> modes;
  std::vector<int> pids;
  for (const auto& r : node.records()) {
    // The program starts its mobile bridge child by itself shortly after
    // setup and asks the Node program for its status.
    if (r["method"].get<std::string>().starts_with("bridge-")) continue;
    modes[r["method"].get<std::string>()] = r["mode"].get<std::string>();
    pids.push_back(r["pid"].get<int>());
  }
  EXPECT_EQ(modes, (std::map<std::string, std::string>{{"audit-read", "rpc"},
                                                       {"echo-args", "one-shot"},
                                                       {"mcp-status", "one-shot"},
                                                       {"settings-kv-get", "rpc"},
                                                       {"startup-batch", "one-shot"}}));

  // Closing the window stops the worker with everything else.
  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(30s), 0);
  for (int pid : pids) EXPECT_TRUE(test::wait_until_dead(pid)) << pid;
}

}  // namespace
}  // namespace korv::node
