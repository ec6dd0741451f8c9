#pragma once
// What the chat tests share: a HOME of their own (set before any thread
// starts), the stand-in Node program as RESOURCE_DIR, a recorder for the
// bridge notices, and calls through the real command table and dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "support/ipc_harness.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::test {

const std::filesystem::path& chat_test_home();

// The bridge notices sent so far: "history p t" or "confirm <json> p t".
class BridgeRecorder {
 public:
  void install();
  std::vector<std::string> notices() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
};

// Each test starts with an empty data folder, a fresh stand-in script, no
// workers, no environment sources and an empty notice record.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  NodeStandIn& stand_in() { return NodeStandIn::shared(); }
  std::filesystem::path korv_dir() const { return chat_test_home() / ".korv"; }
  BridgeRecorder bridge;
};

// The whole chat table behind the dispatcher, with a recording app.
class Ipc : public IpcHarness {
 public:
  Ipc();
  // Dispatches the call from window `window` and waits for its answer (the
  // JSON text of the value, or the error text).
  Result<std::string> call(const std::string& command, const Json& args = Json::object(),
                           const std::string& window = "main");
  // The answer read back as JSON.
  Result<Json> json(const std::string& command, const Json& args = Json::object());
};

}  // namespace korv::test
