#pragma once
// What the agents tests share: a HOME of their own (set before any thread
// starts), the stand-in Node program as RESOURCE_DIR, and calls through the
// program's whole command table and the real dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "support/fake_app.hpp"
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

class Ipc {
 public:
  Ipc();
  // Dispatches the call and waits for its answer: the JSON text of the
  // value, or the error text.
  Result<std::string> call(const std::string& command, const Json& args = Json::object());
  // The same with the payload given as text.
  Result<std::string> call_text(const std::string& command, const std::string& payload);

 private:
  FakeApp app_;
  CommandTable table_;
  app::Dispatcher dispatcher_;
};

// "ERR:" and the error text, or the value text.
std::string outcome(const Result<std::string>& r);

}  // namespace korv::test
