#include "node_test_support.hpp"

#include "node/node_api.hpp"
#include "node/node_environment.hpp"
#include "node/rpc_worker.hpp"
#include "support/program_home.hpp"

namespace korv::node {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace fs = std::filesystem;

namespace {

// Made before main, while the program has one thread.
const fs::path home_at_start = program_home("korv-node-home", {"KORV_DEV", "KORV_BACKEND_TRACE", "APPDATA"});

}  // namespace

const fs::path& node_test_home() { return home_at_start; }

void NodeTest::SetUp() {
  std::error_code ec;
  // With an error code argument, a removal that fails does not throw.
  fs::remove_all(data_dir(), ec);
  stand_in().reset();
  node::env::reset_sources_for_testing();
  node::testing::set_general_deadline(std::chrono::seconds(20));
}

void NodeTest::TearDown() {
  node::testing::discard_all_workers();
  node::env::reset_sources_for_testing();
}

Ipc::Ipc() : IpcHarness({&node::register_commands}, NodeStandIn::shared().resource_dir()) {}

}  // namespace korv::test
