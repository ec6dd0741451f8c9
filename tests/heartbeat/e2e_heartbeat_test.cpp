// The heartbeat commands through the real program: a "HEARTBEAT.md" that is
// a named pipe is refused at once, and the window answers meanwhile.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/e2e_test.hpp"
#include "support/e2e_beside.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HeartbeatE2e, APipeInPlaceOfTheFileFailsAtOnceBesideOtherCalls) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  test::TempDir work;
  ASSERT_EQ(::mkfifo((work / "HEARTBEAT.md").c_str(), 0600), 0);
  test::E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();

  const std::string failed = "Failed to read HEARTBEAT.md: Not a regular file";
  auto init = test::invoke_beside(app, {"heartbeat_init", {{"workspaceDir", work.path().string()}}},
                                  {"heartbeat_status"}, 30s);
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ((*init)["slow"].value("error", ""), failed) << init->dump();
  // At once: a blocking open of the pipe would wait for a writer for ever;
  // the bound leaves room for a loaded machine.
  EXPECT_LT((*init)["slow"]["ms"].get<double>(), 5000) << init->dump();
  EXPECT_FALSE((*init)["probe"]["value"].value("running", true)) << init->dump();
  EXPECT_LT((*init)["probe"]["ms"].get<double>(), test::beside_limit_ms(*init)) << init->dump();

  // The other loading commands read the same workspace the same way.
  for (const char* command : {"heartbeat_reload", "heartbeat_start"}) {
    auto r = app.invoke(command, Json::object(), 30s);
    EXPECT_EQ(r ? r->dump() : r.error(), failed) << command;
  }
}

}  // namespace
}  // namespace korv
