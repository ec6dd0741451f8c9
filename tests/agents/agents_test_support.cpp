#include "agents_test_support.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <future>

#include "app/all_commands.hpp"
#include "node/rpc_worker.hpp"

namespace korv::test {
namespace fs = std::filesystem;

namespace {

// Runs before main, while the program has one thread.
const fs::path& make_home() {
  static const fs::path home = [] {
    std::string pattern = (fs::temp_directory_path() / "korv-agents-home-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    ::setenv("HOME", pattern.c_str(), 1);
    for (const char* name : {"KORV_DATA_DIR", "USERPROFILE", "KORV_DEV", "KORV_BACKEND_TRACE"}) ::unsetenv(name);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(home, ec);
    });
    return fs::path(pattern);
  }();
  return home;
}
const fs::path& home_at_start = make_home();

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

Ipc::Ipc() : app_(NodeStandIn::shared().resource_dir()), table_(build_command_table()), dispatcher_(table_, app_) {}

Result<std::string> Ipc::call(const std::string& command, const Json& args) { return call_text(command, args.dump()); }

Result<std::string> Ipc::call_text(const std::string& command, const std::string& payload) {
  std::promise<Result<std::string>> answered;
  auto answer = answered.get_future();
  IpcCall call;
  call.command = command;
  call.payload = payload;
  call.window = app_.window("main");
  call.answer = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
  if (!dispatcher_.dispatch(std::move(call))) return fail("Command {} not found", command);
  return answer.get();
}

std::string outcome(const Result<std::string>& r) { return r ? *r : "ERR:" + r.error(); }

}  // namespace korv::test
