// The data folder's entries of the command table, and calls through it.
#include <gtest/gtest.h>

#include "data_fixture.hpp"
#include "data_ipc.hpp"
#include "support/command_rows.hpp"

namespace korv::test {
namespace {

// Checks the command table and the way calls pass through it: a command is found by name, its
// arguments are decoded from a JSON payload, and the data function's result is turned into JSON
// text. The first test compares the table with a written list of names, modes and payload keys.
// The others call DataIpc as a caller would, so they also pin how bad arguments are reported. A
// success is JSON text, so a plain string arrives in quotes, while a failure is a bare message.
TEST(DataCommands, TheTableHoldsEachCommandWithItsKeysAndMode) {
  using enum CommandMode;
  // The keys are spelled as the payload spells them, such as businessId and targetDir, so renaming
  // one breaks its callers. The settings_ commands are Async and the rest are Sync.
  const std::vector<CommandRow> rows = {
      {"get_config", Sync, {}, true},
      {"get_image_provider_settings", Sync, {}},
      {"save_config", Sync, {"config"}, true},
      {"get_user_profile", Sync, {}, true},
      {"save_user_profile", Sync, {"content"}, true},
      {"save_personality", Sync, {"content"}, true},
      {"list_avatar_files", Sync, {}, true},
      {"save_avatar_file", Sync, {"name", "data"}, true},
      {"load_personality", Sync, {}, true},
      {"read_preset_personality", Sync, {"name"}, true},
      {"ensure_presets_folder", Sync, {}, true},
      {"open_presets_folder", Sync, {}, true},
      {"open_logs_folder", Sync, {}, true},
      {"save_website_info", Sync, {"content"}, true},
      {"get_website_info", Sync, {}, true},
      {"save_site_brief", Sync, {"siteId", "content"}, true},
      {"get_site_brief", Sync, {"siteId"}, true},
      {"save_business_profile", Sync, {"content", "businessId", "targetDir"}, true},
      {"get_business_profile", Sync, {"businessId", "targetDir"}, true},
      {"save_bb_state", Sync, {"content", "businessId"}, true},
      {"get_bb_state", Sync, {"businessId"}, true},
      {"save_tc_state", Sync, {"content"}, true},
      {"get_tc_state", Sync, {}, true},
      {"list_businesses", Sync, {}},
      {"create_business", Sync, {"name"}, true},
      {"rename_business", Sync, {"businessId", "name"}, true},
      {"set_active_business", Sync, {"businessId"}, true},
      {"migrate_to_businesses", Sync, {}, true},
      {"has_pin", Sync, {}},
      {"set_pin", Sync, {"pin"}, true},
      {"verify_pin", Sync, {"pin"}, true},
      {"clear_pin", Sync, {}, true},
      {"settings_migrate_targets", Async, {"data"}},
      {"settings_kv_set", Async, {"key", "value"}},
      {"settings_kv_get", Async, {"key"}},
      {"settings_target_delete", Async, {"id"}},
      {"settings_target_upsert", Async, {"data", "businessId"}},
      {"settings_targets_list", Async, {"businessId"}},
  };
  expect_commands(DataIpc().table(), rows, {.placement = true});
}

// GoogleTest builds a new fixture for each test, and the base is constructed before this member,
// so the DataTest setup in its constructor precedes the table.
class DataCalls : public DataTest {
 protected:
  DataIpc ipc;
};

TEST_F(DataCalls, TheConfigArgumentIsReadAsAnObjectOrAnArray) {
  struct Case {
    std::string payload;
    Result<std::string> answer;
  };
  // An array is read by position: its first element becomes aiName and its second aiPersonality.
  // In an object, an unknown member is dropped. A missing key and an explicit null are told apart
  // in the error, and 300 is refused because a u8 ends at 255, not cut down to fit.
  const std::vector<Case> cases = {
      {R"({"config":{"aiName":"Obj","ignored":[1]}})", R"("Config saved successfully")"},
      {R"({"config":["Arr","persona"]})", R"("Config saved successfully")"},
      {R"({})", fail("invalid args `config` for command `save_config`: command save_config missing required key config")},
      {R"({"config":null})", fail("invalid args `config` for command `save_config`: invalid type: null, expected struct Config")},
      {R"({"config":{"audioInputVolume":300}})",
       fail("invalid args `config` for command `save_config`: invalid value: integer `300`, expected u8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(ipc.call("save_config", c.payload), c.answer);
  }
  auto config = ipc.call("get_config");
  ASSERT_TRUE(config) << config.error();
  auto value = *json::parse(*config);
  // The cases share one data folder and run in order, so the array's "Arr" has replaced "Obj". The
  // three refused calls after it changed nothing.
  EXPECT_EQ(value["aiName"], "Arr");
  EXPECT_EQ(value["aiPersonality"], "persona");
  EXPECT_FALSE(value.contains("ignored"));
}

TEST_F(DataCalls, ThePinCommandsAnswerThroughTheTable) {
  EXPECT_EQ(ipc.call("has_pin"), Result<std::string>("false"));
  // It reads no key: whatever the payload holds, it answers.
  EXPECT_EQ(ipc.call("has_pin", "null"), Result<std::string>("false"));
  EXPECT_EQ(ipc.call("has_pin", "not even json"), Result<std::string>("false"));
  // A command with nothing to return answers the JSON text null.
  EXPECT_EQ(ipc.call("set_pin", R"({"pin":"1357"})"), Result<std::string>("null"));
  EXPECT_EQ(ipc.call("has_pin"), Result<std::string>("true"));
  EXPECT_EQ(ipc.call("verify_pin", R"({"pin":"1357"})"), Result<std::string>("true"));
  // A number is not turned into a string, even when its digits match the stored PIN.
  EXPECT_EQ(ipc.call("verify_pin", R"({"pin":1357})"),
            Result<std::string>(fail("invalid args `pin` for command `verify_pin`: invalid type: integer `1357`, expected a string")));
  EXPECT_EQ(ipc.call("clear_pin"), Result<std::string>("null"));
  // With no PIN stored, verify_pin answers true, even for 0000, which was never set. A true here
  // does not show that a PIN exists; has_pin tells that.
  EXPECT_EQ(ipc.call("verify_pin", R"({"pin":"0000"})"), Result<std::string>("true"));
}

TEST_F(DataCalls, RecordsAndTextsGoOutAsJson) {
  // What stands before the comma is not kept: "x" goes in, and the listing gives back a full
  // image/png data URL around the same base64 text.
  ASSERT_TRUE(ipc.call("save_avatar_file", R"({"name":"a.png","data":"x,QUJD"})"));
  EXPECT_EQ(ipc.call("list_avatar_files"), Result<std::string>(R"([{"name":"a.png","data":"data:image/png;base64,QUJD"}])"));
  auto created = ipc.call("create_business", R"({"name":"Shop"})");
  ASSERT_TRUE(created);
  // The answer is the entry's JSON text, as a JSON string.
  auto text = json::parse(*created);
  ASSERT_TRUE(text && text->is_string());
  // The first parse only removes the string quoting; this second one reads the entry itself.
  EXPECT_EQ((*json::parse(text->get<std::string>()))["name"], "Shop");
  // No config.json exists at this point, and the answer is an empty object rather than an error.
  EXPECT_EQ(ipc.call("get_image_provider_settings"), Result<std::string>("{}"));
}

}  // namespace
}  // namespace korv::test
