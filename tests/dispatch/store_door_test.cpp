// The names a registration gives are checked at the stores' doors: a body
// that passes a door its command does not name ends the process, naming both.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "support/app_test_home.hpp"
#include "core/store_door.hpp"
#include "data/pin.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_app.hpp"

namespace korv {
namespace {

class StoreDoors : public test::FreshHome {
 protected:
  // Runs `command` through a dispatcher, as a call from the page would, and
  // returns its answer.
  std::string call(const std::string& command) {
    dispatch::Dispatcher d(table_, app_);
    auto r = test::dispatch_text_and_wait(d, command, "{}", app_.window("main"));
    return r ? *r : "err " + r.error();
  }

  CommandTable table_;
  test::FakeApp app_;
};

TEST_F(StoreDoors, ABodyThatPassesADoorItsCommandDoesNotNameFailsNamingBoth) {
  // The PIN lives in the configuration: reading it passes the config door.
  table_.sync("pin_named_as_config", {}, [] { return data::has_pin(); }).reads(Store::Config);
  table_.sync("pin_named_as_chat", {}, [] { return data::has_pin(); }).reads(Store::Chat);
  table_.sync("pin_set_as_a_read", {}, [] { return data::clear_pin(); }).reads(Store::Config);
  table_.sync("pin_named_nothing", {}, [] { return data::has_pin(); });
  store_door::set_checking_for_tests(true);

  EXPECT_EQ(call("pin_named_as_config"), "false");
  EXPECT_EQ(call("pin_named_nothing"), "false");
  EXPECT_DEATH(call("pin_named_as_chat"),
               "\\[store door\\] pin_named_as_chat reads config, which its registration does not name \\(it reads "
               "chat; it changes nothing\\)");
  EXPECT_DEATH(call("pin_set_as_a_read"), "\\[store door\\] pin_set_as_a_read changes config, which its registration");

  // A renewal of what readers already see is judged as a read.
  table_.sync("renews_a_token", {}, [] {
    store_door::Renewal renewal(Store::Secrets);
    store_door::change(Store::Secrets);
  }).reads(Store::Secrets);
  table_.sync("changes_a_token", {}, [] { store_door::change(Store::Secrets); }).reads(Store::Secrets);
  EXPECT_EQ(call("renews_a_token"), "null");
  EXPECT_DEATH(call("changes_a_token"), "changes_a_token changes secrets, which its registration does not name");

  // What a command reads only to start, it reads before its body says it has
  // taken its inputs; a read after that is judged as one its registration
  // does not name, and a store it also reads while it runs stays named.
  table_.sync("pin_read_to_start", {}, [] {
    const bool set = data::has_pin();
    store_door::inputs_taken();
    return set;
  }).reads_to_start(Store::Config);
  table_.sync("pin_read_after_its_start", {}, [] {
    store_door::inputs_taken();
    return data::has_pin();
  }).reads_to_start(Store::Config);
  table_.sync("pin_read_while_it_runs", {}, [] {
    store_door::inputs_taken();
    return data::has_pin();
  }).reads(Store::Config).reads_to_start(Store::Config | Store::Secrets);
  EXPECT_EQ(call("pin_read_to_start"), "false");
  EXPECT_EQ(call("pin_read_while_it_runs"), "false");
  EXPECT_DEATH(call("pin_read_after_its_start"),
               "\\[store door\\] pin_read_after_its_start reads config after it said it had taken its inputs, which "
               "its registration names only to start");

  // Long work that has taken its inputs changes a store only inside a short
  // change; before, its own registration covers it.
  table_.sync("long_change_before_start", {}, [] {
    store_door::change(Store::Skills);
    store_door::inputs_taken();
  }).changes(Store::Skills).long_work();
  table_.sync("long_change_in_a_short_change", {}, [] {
    store_door::inputs_taken();
    store_door::ShortChange writing(Store::Skills);
    store_door::change(Store::Skills);
  }).changes(Store::Skills).long_work();
  table_.sync("long_change_outside", {}, [] {
    store_door::inputs_taken();
    store_door::change(Store::Skills);
  }).changes(Store::Skills).long_work();
  EXPECT_EQ(call("long_change_before_start"), "null");
  EXPECT_EQ(call("long_change_in_a_short_change"), "null");
  EXPECT_DEATH(call("long_change_outside"),
               "\\[store door\\] long_change_outside changes skills after it said it had taken its inputs, outside a "
               "short change");

  // A helper that starts a child of its own while the body builds its
  // child's environment (a key derived for it) does not speak for the call:
  // the body still reads what it reads to start after the helper's child.
  table_.sync("helper_inside_the_start", {}, [] {
    {
      store_door::Nested helper;
      store_door::inputs_taken();  // the helper's child has started
    }
    const bool set = data::has_pin();
    store_door::inputs_taken();
    return set;
  }).reads_to_start(Store::Config);
  EXPECT_EQ(call("helper_inside_the_start"), "false");

  // Without the check the same body runs: the doors cost nothing in use.
  store_door::set_checking_for_tests(false);
  EXPECT_EQ(call("pin_named_as_chat"), "false");
}

// Every way into the secret store passes its door, whichever store is
// installed: a command that names another store dies at each.
TEST_F(StoreDoors, EveryWayIntoTheSecretStorePassesItsDoor) {
  secrets::ScopedSecretStore installed(std::make_shared<secrets::MemorySecretStore>());
  const struct Row {
    const char* command;
    std::function<void()> body;
    const char* passes;
  } rows[] = {
      {"secret_get", [] { (void)secrets::store().get("a"); }, "reads secrets"},
      {"secret_get_or_empty", [] { (void)secrets::store().get_or_empty("a"); }, "reads secrets"},
      {"secret_list", [] { (void)secrets::store().accounts_with_prefix("a"); }, "reads secrets"},
      {"secret_set", [] { (void)secrets::store().set("a", "v"); }, "changes secrets"},
      {"secret_remove", [] { (void)secrets::store().remove("a"); }, "changes secrets"},
  };
  for (const auto& row : rows) table_.sync(row.command, {}, row.body).reads(Store::Chat);
  store_door::set_checking_for_tests(true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_DEATH(call(row.command), std::string("\\[store door\\] ") + row.command + " " + row.passes +
                                        ", which its registration does not name");
  }
  store_door::set_checking_for_tests(false);
}

TEST(StoreSets, NamesAndWhatHoldsBack) {
  EXPECT_EQ(StoreSet().names(), "nothing");
  EXPECT_EQ(StoreSet::all().names(), "everything");
  EXPECT_EQ((Store::Config | Store::UserFiles).names(), "config, user files");
  const Touches read_config{Store::Config, {}, true}, change_config{{}, Store::Config, true},
      read_chat{Store::Chat, {}, true}, everything{};
  EXPECT_FALSE(read_config.holds_back(read_config));
  EXPECT_TRUE(read_config.holds_back(change_config));
  EXPECT_TRUE(change_config.holds_back(read_config));
  EXPECT_TRUE(change_config.holds_back(change_config));
  EXPECT_FALSE(change_config.holds_back(read_chat));
  EXPECT_TRUE(everything.holds_back(read_chat));
  EXPECT_TRUE(read_chat.holds_back(everything));
}

}  // namespace
}  // namespace korv
