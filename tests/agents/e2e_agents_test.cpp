// The agents commands through the real program: korvane_e2e under the test
// display, its page calling window.__KORV__, the stand-in Node program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/e2e_test.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AgentsE2e, TheRosterStagingAndTheFolderOpenerWorkInTheRealProgram) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  test::NodeStandIn node;
  test::TempDir data("korv-agents-data");
  test::TempDir bin("korv-agents-bin");
  const fs::path opened = bin / "opened.txt";
  // Each argument is appended on a line of its own, so a second call or an extra argument would
  // show up in the comparison at the end.
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // PATH may be unset, and building a string from a null pointer is undefined, hence the fallback.
  const char* path = std::getenv("PATH");
  test::E2eApp app({.env = {{"KORV_DATA_DIR", data.path().string()},
                            {"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}},
                    .unset_env = {"USERPROFILE"},
                    .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  // The first staging of the process: sequence 1, straight in KORV_DATA_DIR.
  const std::string avatar = "data:image/png;base64," + std::string(9000, 'A');
  auto created = app.invoke("agent_create", {{"request", {{"persona", "Keeps the books"}, {"name", "Ada"}, {"model", "m"},
                                                          {"avatarUrl", avatar}, {"gender", nullptr}}}});
  ASSERT_TRUE(created) << created.error() << "\n" << app.stderr_text();
  const std::string id = (*created)["id"];
  auto calls = node.records_for("agent-create");
  ASSERT_EQ(calls.size(), 1u);
  // Dropping the seven characters of "@kvmsg:" leaves the path of the staged file.
  const fs::path staged = calls[0]["rawArgv"][7].get<std::string>().substr(7);
  EXPECT_EQ(staged.parent_path(), data.path() / "dispatch-staging");
  const std::string expected_name = "kv_avatar_create_" + std::to_string(app.pid()) + R"(_\d+_1\.tmp)";
  EXPECT_TRUE(std::regex_match(staged.filename().string(), std::regex(expected_name))) << staged;
  EXPECT_EQ(calls[0]["kvmsg"]["7"], avatar);
  EXPECT_EQ(calls[0]["kvmsgMode"]["7"], "600");
  EXPECT_FALSE(fs::exists(staged));
  // The id and createdAt are copied from the answer, so their values are not tested here. The null
  // gender must not appear as a key.
  EXPECT_EQ((*created).dump(), Json::parse(R"({"id":")" + id + R"(","name":"Ada","model":"m","persona":"Keeps the books",
      "avatarUrl":")" + avatar + R"(","createdAt":)" + (*created)["createdAt"].dump() + "}").dump());
  auto listed = app.invoke("agent_list");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, Json::array({*created}));

  // A string where an object is expected has to fail with this exact text.
  auto refused = app.invoke("agent_create", {{"request", "Ada"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            R"(invalid args `request` for command `agent_create`: invalid type: string "Ada", expected struct CreateAgentRequest)");

  auto folder = app.invoke("reference_files_folder");
  ASSERT_TRUE(folder) << folder.error();
  auto open = app.invoke("reference_files_open_folder");
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(*open, Json());
  // The opener's script runs as a separate process and may write after the command has answered,
  // so the test polls for its output.
  test::wait_until([&] { return !test::read_file(opened).empty(); });
  EXPECT_EQ(test::read_file(opened), folder->get<std::string>() + "\n");
}

}  // namespace
}  // namespace korv
