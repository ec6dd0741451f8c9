#include "chat_test_support.hpp"

#include "chat/bridge_notices.hpp"
#include "node/node_environment.hpp"
#include "node/rpc_worker.hpp"
#include "support/program_home.hpp"

namespace korv::chat {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace fs = std::filesystem;

namespace {

// Made before main, while the program has one thread.
const fs::path home_at_start = program_home("korv-chat-home", {"KORV_DEV", "KORV_BACKEND_TRACE"});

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

Ipc::Ipc() : IpcHarness({&chat::register_commands}, NodeStandIn::shared().resource_dir()) {}

Result<std::string> Ipc::call(const std::string& command, const Json& args, const std::string& window) {
  return call_from(window, command, args);
}

Result<Json> Ipc::json(const std::string& command, const Json& args) {
  auto text = call(command, args);
  if (!text) return fail(std::move(text.error()));
  return Json::parse(*text);
}

}  // namespace korv::test
