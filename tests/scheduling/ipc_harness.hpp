#pragma once
// The scheduler's and Auto Ops' commands behind the real dispatcher, with the
// stand-in Node program as RESOURCE_DIR and a HOME of this test program's own
// (set before any thread starts).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/json.hpp"
#include "support/fake_app.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::test {

const std::filesystem::path& scheduling_test_home();

class SchedulingIpc {
 public:
  SchedulingIpc();
  // The JSON text of the answer, or the rejection text.
  Result<std::string> call(const std::string& command, const Json& args = Json::object());
  FakeApp& app() { return app_; }

 private:
  FakeApp app_;
  CommandTable table_;
  app::Dispatcher dispatcher_;
};

}  // namespace korv::test
