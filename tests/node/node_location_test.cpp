#include <gtest/gtest.h>

#include <filesystem>

#include "node/node_location.hpp"
#include "support/temp_dir.hpp"

namespace korv::node {
namespace {
namespace fs = std::filesystem;

// A tree with an executable four folders deep, a resource folder, a working
// folder and a source checkout, each holding whatever a case lays out.
class Location : public ::testing::Test {
 protected:
  test::TempDir root{"korv-node-location"};
  fs::path exe_dir = root / "opt/app/lib/korv/bin";
  fs::path resources = root / "resources";
  fs::path cwd = root / "work";
  fs::path checkout = root / "checkout/src";

  void touch(const fs::path& p) { test::write_file(p, "x"); }
  // A runtime: a program only this user may change.
  void runtime(const fs::path& p, fs::perms mode = fs::perms::owner_all) {
    test::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, mode);
  }

  LocationInputs inputs(bool development) {
    fs::create_directories(exe_dir);
    fs::create_directories(cwd);
    LocationInputs in;
    in.exe = exe_dir / "korvane";
    in.resource_dir = resources;
    in.cwd = cwd;
    in.dev_checkout = checkout;
    in.development = development;
    in.system_nodes = {root / "sys/opt-node", root / "sys/local-node", root / "sys/usr-node"};
    return in;
  }
};

TEST_F(Location, RuntimeBesideTheExecutableWinsThenResourcesThenSystemThenSearchPathThenBareName) {
  auto in = inputs(false);
  touch(resources / "bundle/index.js");
  EXPECT_EQ(resolve_node_and_api(in)->runtime, "node");

  runtime(root / "path/node");
  in.search_path = "relative:" + (root / "path").string();
  EXPECT_EQ(resolve_node_and_api(in)->runtime, (root / "path/node").string());
  runtime(root / "sys/usr-node");
  EXPECT_EQ(resolve_node_and_api(in)->runtime, (root / "sys/usr-node").string());
  runtime(root / "sys/local-node");
  EXPECT_EQ(resolve_node_and_api(in)->runtime, (root / "sys/local-node").string());

  runtime(resources / "bundled-node/node");
  EXPECT_EQ(resolve_node_and_api(in)->runtime, (resources / "bundled-node/node").string());
  runtime(exe_dir / "bundled-node/node");
  EXPECT_EQ(resolve_node_and_api(in)->runtime, (exe_dir / "bundled-node/node").string());
}

// A runtime runs as the user, with the credential service's token in its
// environment: one that others may change is passed over for the next, as
// the trusted search passes such a program over.
TEST_F(Location, ARuntimeOthersMayChangeIsPassedOver) {
  auto in = inputs(false);
  touch(resources / "bundle/index.js");
  runtime(root / "sys/usr-node");
  runtime(root / "sys/local-node", fs::perms::owner_all | fs::perms::group_all);   // group-writable file
  runtime(root / "sys/shared/opt-node");                                            // in a group-writable folder
  fs::permissions(root / "sys/shared", fs::perms::owner_all | fs::perms::group_all);
  in.system_nodes = {root / "sys/shared/opt-node", root / "sys/local-node", root / "sys/usr-node"};
  runtime(exe_dir / "bundled-node/node");  // in a folder others may write
  fs::permissions(exe_dir / "bundled-node", fs::perms::owner_all | fs::perms::others_all);
  runtime(resources / "bundled-node/node", fs::perms::owner_all | fs::perms::others_write);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_node_and_api(in)->runtime, (root / "sys/usr-node").string());
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const fs::path& passed : {exe_dir / "bundled-node/node", resources / "bundled-node/node",
                                 root / "sys/shared/opt-node", root / "sys/local-node"})
    EXPECT_NE(log.find("[Node] runtime passed over: " + passed.string() + ": "), std::string::npos) << log;
}

TEST_F(Location, ProgramBesideTheExecutableWinsOverTheResourceFolder) {
  auto in = inputs(false);
  touch(resources / "bundle/index.js");
  EXPECT_EQ(resolve_node_and_api(in)->program, (resources / "bundle/index.js").string());
  touch(exe_dir / "bundle/index.js");
  EXPECT_EQ(resolve_node_and_api(in)->program, (exe_dir / "bundle/index.js").string());
}

TEST_F(Location, WithoutResourceFolderItsCandidatesAreSkipped) {
  auto in = inputs(false);
  in.resource_dir.reset();
  touch(resources / "bundled-node/node");
  touch(resources / "bundle/index.js");
  auto found = resolve_node_and_api(in);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Node API not found. Expected one of:\n  " + (exe_dir / "bundle/index.js").string() +
                               "\nRun: npm run bundle:backend");
}

// An installed program never runs a dist/ script found in the folder it was
// started from, nor in its ancestors.
TEST_F(Location, DevelopmentFallbacksOnlyInADevelopmentRun) {
  auto in = inputs(false);
  touch(cwd / "dist/api.js");
  touch(root / "opt/dist/api.js");
  auto refused = resolve_node_and_api(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Node API not found. Expected one of:\n  " + (exe_dir / "bundle/index.js").string() +
                                 "\n  " + (resources / "bundle/index.js").string() +
                                 "\nRun: npm run bundle:backend");

  in.development = true;
  EXPECT_EQ(resolve_node_and_api(in)->program, (cwd / "dist/api.js").string());
}

TEST_F(Location, EachBaseIsExhaustedBeforeTheNext) {
  auto in = inputs(true);
  touch(checkout / ".." / "dist/bundle/index.js");
  touch(cwd / "dist/api.js");
  EXPECT_EQ(*resolve_dev_api_path(in), (cwd / "dist/api.js").string());
  touch(cwd / "dist/bundle/index.js");
  EXPECT_EQ(*resolve_dev_api_path(in), (cwd / "dist/bundle/index.js").string());
}

TEST_F(Location, NothingFoundListsEveryTestedPathInOrder) {
  auto in = inputs(true);
  const fs::path ancestor = root / "opt/app";  // the executable's fourth ancestor
  std::string expected = "Node API not found. Expected one of:";
  for (const fs::path& base : {cwd, checkout / "..", ancestor}) {
    expected += "\n  " + (base / "dist/bundle/index.js").string();
    expected += "\n  " + (base / "dist/api.js").string();
  }
  expected += "\nRun: npm run bundle:backend";
  EXPECT_EQ(resolve_dev_api_path(in).error(), expected);

  // Bases that cannot be determined are left out.
  in.cwd.reset();
  in.dev_checkout.reset();
  in.exe = "/korvane";
  EXPECT_EQ(resolve_dev_api_path(in).error(), "Node API not found. Expected one of:\n  \nRun: npm run bundle:backend");

  in.exe.reset();
  in.exe_error = "No such file or directory";
  EXPECT_EQ(resolve_dev_api_path(in).error(), "Cannot locate exe: No such file or directory");
}

// A development run looks beside the executable and in the resource folder
// first: its refusal lists those too, before the development places.
TEST_F(Location, ADevelopmentRunsRefusalListsThePackagedPlacesItLookedAtFirst) {
  auto in = inputs(true);
  const fs::path ancestor = root / "opt/app";
  std::string expected = "Node API not found. Expected one of:\n  " + (exe_dir / "bundle/index.js").string() +
                         "\n  " + (resources / "bundle/index.js").string();
  for (const fs::path& base : {cwd, checkout / "..", ancestor}) {
    expected += "\n  " + (base / "dist/bundle/index.js").string();
    expected += "\n  " + (base / "dist/api.js").string();
  }
  expected += "\nRun: npm run bundle:backend";
  auto refused = resolve_node_and_api(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), expected);
  // The development places alone, where they are asked for alone.
  EXPECT_TRUE(resolve_dev_api_path(in).error().starts_with("Node API not found. Expected one of:\n  " +
                                                           (cwd / "dist/bundle/index.js").string()));
  // Without a resource folder only the place beside the executable comes first.
  in.resource_dir.reset();
  refused = resolve_node_and_api(in);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Node API not found. Expected one of:\n  " +
                                          (exe_dir / "bundle/index.js").string() + "\n  " +
                                          (cwd / "dist/bundle/index.js").string()))
      << refused.error();
  // Found in the development places: the packaged ones were looked at, and missed.
  touch(cwd / "dist/api.js");
  EXPECT_EQ(resolve_node_and_api(in)->program, (cwd / "dist/api.js").string());
}

TEST_F(Location, PathsThatAreNotUtf8ComeBackWithReplacementCharacters) {
  auto in = inputs(false);
  in.resource_dir = root / "res\xff";
  touch(*in.resource_dir / "bundle/index.js");
  auto found = resolve_node_and_api(in);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->program, (root / "res").string() + "\xEF\xBF\xBD/bundle/index.js");
}

TEST(LocationOfThisProcess, ReadsTheExecutableAndWorkingFolder) {
  auto in = LocationInputs::from_process();
  ASSERT_TRUE(in.exe);
  EXPECT_EQ(in.exe->filename(), "korv_tests_node");
  EXPECT_EQ(in.cwd, fs::current_path());
}

}  // namespace
}  // namespace korv::node
