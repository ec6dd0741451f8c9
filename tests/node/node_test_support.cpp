#include "node_test_support.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <future>

#include "node/node_api.hpp"
#include "node/node_environment.hpp"
#include "node/rpc_worker.hpp"

namespace korv::node {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace fs = std::filesystem;

namespace {

// Runs before main, while the program has one thread.
const fs::path& make_home() {
  // Never destroyed, so the clean-up at exit still finds it.
  static const fs::path* home = [] {
    std::string pattern = (fs::temp_directory_path() / "korv-node-home-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    ::setenv("HOME", pattern.c_str(), 1);
    ::unsetenv("KORV_DEV");
    ::unsetenv("KORV_BACKEND_TRACE");
    ::unsetenv("APPDATA");
    return new fs::path(pattern);
  }();
  static const bool cleaned_at_exit = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*home, ec);
    });
    return true;
  }();
  (void)cleaned_at_exit;
  return *home;
}
const fs::path& home_at_start = make_home();

}  // namespace

const fs::path& node_test_home() { return home_at_start; }

void NodeTest::SetUp() {
  std::error_code ec;
  fs::remove_all(data_dir(), ec);
  stand_in().reset();
  node::env::reset_sources_for_testing();
  node::testing::set_general_deadline(std::chrono::seconds(20));
}

void NodeTest::TearDown() {
  node::testing::discard_all_workers();
  node::env::reset_sources_for_testing();
}

Ipc::Ipc() : app_(NodeStandIn::shared().resource_dir()), dispatcher_(table_, app_) {
  node::register_commands(table_);
}

Result<std::string> Ipc::call(const std::string& command, const std::string& payload) {
  std::promise<Result<std::string>> answered;
  auto answer = answered.get_future();
  IpcCall call;
  call.command = command;
  call.payload = payload;
  call.answer = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
  if (!dispatcher_.dispatch(std::move(call))) return fail("Command {} not found", command);
  return answer.get();
}

}  // namespace korv::test
