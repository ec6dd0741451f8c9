#pragma once
// What the node tests share: a HOME of their own (set before any thread
// starts), the stand-in Node program as RESOURCE_DIR, and calls through the
// real command table and dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "support/ipc_harness.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::test {

const std::filesystem::path& node_test_home();

// Each test starts with an empty data folder, a fresh stand-in script, no
// workers, no environment sources and the usual worker limit.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  NodeStandIn& stand_in() { return NodeStandIn::shared(); }
  std::filesystem::path data_dir() const { return node_test_home() / ".korv"; }
};

// The node commands behind the dispatcher, with a recording app.
class Ipc : public IpcHarness {
 public:
  Ipc();
  // Dispatches the call and waits for its answer (JSON text or error text).
  Result<std::string> call(const std::string& command, const std::string& payload = "{}") {
    return call_text(command, payload);
  }
};

}  // namespace korv::test
