#include "ipc_harness.hpp"

#include "support/program_home.hpp"

namespace korv::scheduling {
void register_commands(CommandTable&);
}
namespace korv::continuous_ops {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace {

// Made during static initialisation, before any thread starts.
const std::filesystem::path home = program_home("korv-scheduling-home");

}  // namespace

const std::filesystem::path& scheduling_test_home() { return home; }

SchedulingIpc::SchedulingIpc()
    : IpcHarness({&scheduling::register_commands, &continuous_ops::register_commands},
                 NodeStandIn::shared().resource_dir()) {}

}  // namespace korv::test
