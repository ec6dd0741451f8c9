#include "ipc_harness.hpp"

#include <stdlib.h>

namespace korv::scheduling {
void register_commands(CommandTable&);
}
namespace korv::continuous_ops {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace {

std::filesystem::path make_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korv-scheduling-home-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  ::setenv("HOME", pattern.c_str(), 1);
  return pattern;
}

// Runs during static initialisation, before any thread starts.
const std::filesystem::path home = make_home();

struct RemoveHome : ::testing::Environment {
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};
[[maybe_unused]] auto* remove_home = ::testing::AddGlobalTestEnvironment(new RemoveHome);

}  // namespace

const std::filesystem::path& scheduling_test_home() { return home; }

SchedulingIpc::SchedulingIpc() : app_(NodeStandIn::shared().resource_dir()), dispatcher_(table_, app_) {
  scheduling::register_commands(table_);
  continuous_ops::register_commands(table_);
}

Result<std::string> SchedulingIpc::call(const std::string& command, const Json& args) {
  std::promise<Result<std::string>> answered;
  auto answer = answered.get_future();
  IpcCall call;
  call.command = command;
  call.payload = args.dump();
  call.window = app_.window("main");
  call.answer = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
  if (!dispatcher_.dispatch(std::move(call))) return fail("Command {} not found", command);
  return answer.get();
}

}  // namespace korv::test
