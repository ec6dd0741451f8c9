// The doors of the feature folders' stores stand where the stores are
// entered: a body that enters one under a command naming nothing ends the
// process with the command's name and the store's.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bridge/bridge_server.hpp"
#include "core/dialogs.hpp"
#include "core/store_door.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "hardware/model_folder.hpp"
#include "plugins/plugin_registry.hpp"
#include "support/app_test_home.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_app.hpp"
#include "terminal/terminal.hpp"
#include "trading/wallets.hpp"
#include "voice/audio_device.hpp"
#include "voice/synthesis.hpp"
#include "voice/voice_state.hpp"
#include "workspace_pilot/connections.hpp"
#include "workspace_pilot/team_store.hpp"

namespace korv {
namespace {

// Each row of a table pairs a call into one store with the words its door must report. The test
// registers every row's body as a command that declares it touches nothing, turns the door check
// on, then dispatches the commands one by one and expects each to die with its own message. The
// fixture holds the command table and the fake app that those calls share.
struct DoorCase {
  const char* what;
  std::function<void()> body;
  // Spliced into the expected death message, so it must match the door's verb and store name word
  // for word.
  const char* passes;  // "reads voice", "changes terminal" ...
};

class FeatureDoors : public test::FreshHome {
 protected:
  std::string call(const std::string& command) {
    dispatch::Dispatcher d(table_, app_);
    auto r = test::dispatch_text_and_wait(d, command, "{}", app_.window("main"));
    return r ? *r : "err " + r.error();
  }

  CommandTable table_;
  test::FakeApp app_;
};

TEST_F(FeatureDoors, EachStoreIsEnteredThroughItsDoor) {
  // The verb is the one the door reports, which the call's name may not suggest: voice::flags()
  // counts as a change.
  const DoorCase cases[] = {
      {"the voice flags", [] { (void)voice::flags(); }, "changes voice"},
      {"the capture devices", [] { (void)voice::list_input_devices(); }, "reads voice"},
      {"the configured voice", [] { (void)voice::get_configured_voice(); }, "reads config"},
      {"the wallets", [] { (void)trading::load_wallets(); }, "reads trading"},
      {"a wallet's limits", [] { (void)trading::save_trading_limits("w1", Json::object()); }, "changes trading"},
      {"the bridge's port", [] { (void)bridge::bridge_port(); }, "reads bridge"},
      {"the shell", [] {
         terminal::TerminalState state;
         terminal::kill_terminal(state);
       }, "changes terminal"},
      {"a file dialog", [] { (void)dialogs::show({}); }, "changes windows"},
      {"the engine's model folder", [] { (void)hardware::get_ollama_models_path(); }, "reads model engine"},
      {"the saved Team connections", [] { (void)workspace_pilot::root(); }, "reads team"},
      {"the Team store of the Node program", [] { (void)workspace_pilot::team_store_remove("t1"); },
       "changes team"},
      {"the plugin registry", [] { (void)plugins::read_registry(); }, "reads data folder"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "door_" + std::to_string(n++);
    // touches_nothing() counts as naming an empty set. A command registered without it is not
    // judged at the doors, and its body would simply run.
    table_.sync(name, {}, c.body).touches_nothing();
  }
  store_door::set_checking_for_tests(true);
  // Counting restarts so that each row finds the name it was registered under, door_0 for the
  // voice flags.
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "door_" + std::to_string(n++);
    // The call dies in a child process, so the loop goes on to the next row. The pattern is a
    // regular expression, hence the escaped brackets.
    EXPECT_DEATH(call(name), "\\[store door\\] " + name + " " + c.passes + ", which its registration does not name");
  }
  store_door::set_checking_for_tests(false);
}

}  // namespace
}  // namespace korv
