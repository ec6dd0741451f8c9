#include "chat_test_support.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <future>

#include "chat/bridge_notices.hpp"
#include "node/node_environment.hpp"
#include "node/rpc_worker.hpp"

namespace korv::chat {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace fs = std::filesystem;

namespace {

// Runs before main, while the program has one thread.
const fs::path& make_home() {
  static const fs::path home = [] {
    std::string pattern = (fs::temp_directory_path() / "korv-chat-home-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    ::setenv("HOME", pattern.c_str(), 1);
    ::unsetenv("KORV_DEV");
    ::unsetenv("KORV_BACKEND_TRACE");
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

const fs::path& chat_test_home() { return home_at_start; }

void BridgeRecorder::install() {
  chat::set_bridge_notifier({
      .history_updated =
          [this](const std::string& p, const std::string& t) {
            std::lock_guard lock(mutex_);
            notices_.push_back("history " + p + " " + t);
          },
      .confirm_required =
          [this](const Json& value, const std::string& p, const std::string& t) {
            std::lock_guard lock(mutex_);
            notices_.push_back("confirm " + value.dump() + " " + p + " " + t);
          },
  });
}

std::vector<std::string> BridgeRecorder::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

void BridgeRecorder::clear() {
  std::lock_guard lock(mutex_);
  notices_.clear();
}

void ChatTest::SetUp() {
  std::error_code ec;
  fs::remove_all(korv_dir(), ec);
  stand_in().reset();
  node::env::reset_sources_for_testing();
  bridge.install();
}

void ChatTest::TearDown() {
  chat::set_bridge_notifier({});
  node::testing::discard_all_workers();
  node::env::reset_sources_for_testing();
}

Ipc::Ipc() : app_(NodeStandIn::shared().resource_dir()), dispatcher_(table_, app_) {
  chat::register_commands(table_);
}

Result<std::string> Ipc::call(const std::string& command, const Json& args, const std::string& window) {
  std::promise<Result<std::string>> answered;
  auto answer = answered.get_future();
  IpcCall call;
  call.command = command;
  call.payload = args.dump();
  call.window = app_.window(window);
  if (!call.window) call.window = &app_.add_window(window);
  call.answer = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
  if (!dispatcher_.dispatch(std::move(call))) return fail("Command {} not found", command);
  return answer.get();
}

Result<Json> Ipc::json(const std::string& command, const Json& args) {
  auto text = call(command, args);
  if (!text) return fail(std::move(text.error()));
  return Json::parse(*text);
}

std::string outcome(const Result<std::string>& r) { return r ? *r : "ERR:" + r.error(); }

}  // namespace korv::test
