#pragma once
// Commands under test behind the real command table and dispatcher, with a
// recording app, so arguments are read exactly as the frontend's calls are.
//
//   test::IpcHarness ipc({&data::register_commands});
//   EXPECT_EQ(test::outcome(ipc.call("get_config")), "{}");
//   test::IpcHarness node_ipc({&node::register_commands}, test::NodeStandIn::shared().resource_dir());
//   test::IpcHarness voice_ipc(app, {&voice::register_commands});   // an app the test owns
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "support/fake_app.hpp"

namespace korv::test {

class IpcHarness {
 public:
  using Register = void (*)(CommandTable&);
  // The app reports `resource_dir` as its resource folder.
  explicit IpcHarness(std::initializer_list<Register> registers,
                      std::optional<std::filesystem::path> resource_dir = std::nullopt);
  // A table built elsewhere (the program's whole one).
  explicit IpcHarness(CommandTable table, std::optional<std::filesystem::path> resource_dir = std::nullopt);
  // An app the test owns and sets up (managed states) itself.
  IpcHarness(FakeApp& app, std::initializer_list<Register> registers);
  IpcHarness(const IpcHarness&) = delete;
  IpcHarness& operator=(const IpcHarness&) = delete;

  // Dispatches the call from window "main" and waits for its answer: the
  // JSON text of the value, or the error text ("Command … not found" when
  // nothing takes it).
  Result<std::string> call(const std::string& command, const Json& args = Json::object());
  // The same with the payload's own text.
  Result<std::string> call_text(const std::string& command, std::string payload);
  // From the window of that label (added to the app when it has none).
  Result<std::string> call_from(const std::string& window, const std::string& command,
                                const Json& args = Json::object());

  FakeApp& app() { return app_; }
  const CommandTable& table() const { return table_; }
  dispatch::Dispatcher& dispatcher() { return dispatcher_; }

 private:
  std::unique_ptr<FakeApp> owned_app_;
  FakeApp& app_;
  CommandTable table_;
  dispatch::Dispatcher dispatcher_;
};

// "ERR:" and the error text, or the value text.
std::string outcome(const Result<std::string>& r);

}  // namespace korv::test
