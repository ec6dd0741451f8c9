#include "agents_test_support.hpp"

#include "dispatch/all_commands.hpp"
#include "node/rpc_worker.hpp"
#include "support/program_home.hpp"

namespace korv::test {
namespace fs = std::filesystem;

namespace {

// Made before main, while the program has one thread.
const fs::path home_at_start =
    program_home("korv-agents-home", {"KORV_DATA_DIR", "USERPROFILE", "KORV_DEV", "KORV_BACKEND_TRACE"});

}  // namespace

const fs::path& agents_test_home() { return home_at_start; }

void AgentsTest::SetUp() {
  std::error_code ec;
  fs::remove_all(korv_dir(), ec);
  stand_in().reset();
}

void AgentsTest::TearDown() { node::testing::discard_all_workers(); }

std::vector<std::string> AgentsTest::staged_files() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(staging_dir(), ec)) names.push_back(entry.path().filename());
  return names;
}

Ipc::Ipc() : IpcHarness(build_command_table(), NodeStandIn::shared().resource_dir()) {}

}  // namespace korv::test
