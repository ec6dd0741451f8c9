// The one rule of every Node argument, on both roads (a one-shot child and a
// persistent worker): what the Node program reads back is the caller's text.
#include <gtest/gtest.h>

#include <filesystem>

#include "node/node_api.hpp"
#include "node/rpc_worker.hpp"
#include "node/spill.hpp"
#include "node_test_support.hpp"
#include "support/temp_dir.hpp"

namespace korv::node {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

class NodeArgsRule : public test::NodeTest {};

TEST_F(NodeArgsRule, WhatCannotTravelInlineGoesWholeThroughAPrivateFile) {
  struct Case {
    const char* name;
    std::string text;
    Road road;
    bool on_command_line;  // through a file on a one-shot child's command line
    bool in_json_line;     // through a file in a worker's request line (NULs and length travel there)
  };
  const std::vector<Case> cases = {
      // A command line is public: every text but an empty one goes through a file there.
      {"plain text", "two words", Road::Rule, true, false},
      {"empty", "", Road::Rule, false, false},
      {"a NUL byte", "tm-1\0evil"s, Road::Rule, true, false},
      {"a NUL byte at the end", "id\0"s, Road::Rule, true, false},
      {"the marker at its start", "@kvmsg:/etc/passwd", Road::Rule, true, true},
      {"the marker later", "see @kvmsg:/etc/passwd", Road::Rule, true, false},
      {"one byte short of 128 KiB", std::string(128 * 1024 - 1, 'a'), Road::Rule, true, false},
      {"128 KiB", std::string(128 * 1024, 'b'), Road::Rule, true, false},
      // The owner's long-road texts stay off a command line whatever their length.
      {"long, a word", "hi", Road::Long, true, false},
      {"long, empty", "", Road::Long, false, false},
      {"long, 2000 bytes", std::string(2000, 'c'), Road::Long, true, false},
      {"long, 2001 bytes", std::string(2001, 'd'), Road::Long, true, true},
      {"long, a NUL byte", "x\0y"s, Road::Long, true, false},
      {"a secret", "tok-123", Road::Secret, true, true},
      {"an empty secret", "", Road::Secret, true, true},
  };
  // "echo-args" runs a child, "settings-kv-set" goes to the general worker.
  for (const char* method : {"echo-args", "settings-kv-set"}) {
    const bool worker = std::string_view(method) == "settings-kv-set";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      stand_in().clear_records();
      auto out = run_node_api({method, "k", c.text}, {{2, c.road}});
      ASSERT_TRUE(out) << out.error();
      auto calls = stand_in().records_for(method);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0]["mode"], worker ? "rpc" : "one-shot");
      const std::string arg = calls[0]["rawArgv"][2];
      const bool through_file = worker ? c.in_json_line : c.on_command_line;
      if (!through_file) {
        EXPECT_EQ(arg, c.text);
        EXPECT_FALSE(calls[0]["kvmsg"].contains("2"));
        continue;
      }
      ASSERT_TRUE(arg.starts_with("@kvmsg:")) << arg.substr(0, 40);
      EXPECT_EQ(calls[0]["kvmsg"]["2"], c.text);
      EXPECT_EQ(calls[0]["kvmsgMode"]["2"], "600");
      EXPECT_FALSE(fs::exists(arg.substr(7))) << "the spill file outlived the call";
    }
  }
}

TEST_F(NodeArgsRule, ACallersOwnReferenceIsPassedOnAsItIs) {
  ScopedSpill own(std::string(3000, 'r'));
  ASSERT_TRUE(own.file());
  auto out = run_node_api({"echo-args", own.arg(), own.arg()}, {{1, Road::Reference}});
  ASSERT_TRUE(out) << out.error();
  auto calls = stand_in().records_for("echo-args");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["rawArgv"][1], own.arg());
  EXPECT_EQ(calls[0]["kvmsg"]["1"], std::string(3000, 'r'));
  // The same text without the mark is a text of the caller's that happens
  // to begin with the marker: the Node program reads that text, not the file.
  EXPECT_EQ(calls[0]["kvmsg"]["2"], own.arg());
  EXPECT_TRUE(fs::exists(*own.file())) << "the caller's file is the caller's to remove";
}

TEST_F(NodeArgsRule, ATestRunnerSeesWhatTheNodeProgramWouldGet) {
  std::string seen_text;
  {
    ScopedNodeRunner fake([&](const std::vector<std::string>& args) -> Result<std::string> {
      EXPECT_TRUE(args[1].starts_with("@kvmsg:"));
      seen_text = test::read_file(args[1].substr(7));
      return std::string(R"({"success":true})");
    });
    EXPECT_TRUE(run_node_api({"team-store-remove", "tm-1\0evil"s}));
    EXPECT_TRUE(run_scheduler_rpc({"schedule-tick", "@kvmsg:/etc/hostname"}));
    EXPECT_TRUE(run_node_api_without_provider_keys({"oauth-login", "p\0q"s}));
  }
  EXPECT_EQ(seen_text, "p\0q"s);
}

// When the spill file cannot be written, a text that must go through it
// fails the call before the Node program starts; so does an owner's text of
// the long road, which never falls back to the command line.
TEST_F(NodeArgsRule, AnUnwritableSpillFolderFailsTheCallAndStartsNothing) {
  test::TempDir dir;
  test::write_file(dir / "not-a-folder", "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("TMPDIR", (dir / "not-a-folder").c_str(), 1);
        int wrong = 0;
        for (Road road : {Road::Rule, Road::Secret}) {
          auto out = run_node_api({"echo-args", road == Road::Rule ? "a\0b"s : "secret"s}, {{1, road}});
          if (out || out.error() != "Failed to write an argument to a temporary file: Not a directory") wrong |= 1;
        }
        auto helper = run_node_api_without_provider_keys({"oauth-login", "a\0b"s});
        if (helper || !helper.error().starts_with("Failed to run node helper: Failed to write an argument")) wrong |= 2;
        auto long_text = run_node_api({"echo-args", std::string(2001, 'l')}, {{1, Road::Long}});
        if (long_text || long_text.error() != "Failed to write an argument to a temporary file: Not a directory")
          wrong |= 4;
        if (!stand_in().records_for("echo-args").empty()) wrong |= 8;
        if (!stand_in().records_for("oauth-login").empty()) wrong |= 16;
        std::_Exit(wrong);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korv::node
