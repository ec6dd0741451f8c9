#pragma once
// What the agents tests share: a HOME of their own (set before any thread
// starts), the stand-in Node program as RESOURCE_DIR, and calls through the
// program's whole command table and the real dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "support/ipc_harness.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::test {

const std::filesystem::path& agents_test_home();

class AgentsTest : public ::testing::Test {
 protected:
  // An empty data folder (with a private staging folder), a fresh stand-in.
  void SetUp() override;
  void TearDown() override;
  NodeStandIn& stand_in() { return NodeStandIn::shared(); }
  static std::filesystem::path korv_dir() { return agents_test_home() / ".korv"; }
  static std::filesystem::path staging_dir() { return korv_dir() / "dispatch-staging"; }
  // The files in the staging folder now.
  static std::vector<std::string> staged_files();
};

// The program's whole command table behind the dispatcher.
class Ipc : public IpcHarness {
 public:
  Ipc();
};

}  // namespace korv::test
