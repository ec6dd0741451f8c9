// Businesses, the configuration with its secrets, and the PIN through the
// real program (korvane_e2e under the test display), its real IPC and the
// test session's real keyring.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/files.hpp"
#include "data/config_record.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/e2e_beside.hpp"
#include "support/e2e_test.hpp"
#include "support/flock_holder.hpp"
#include "support/open_files.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

class DataE2e : public test::E2eTest {
 protected:
  static Json entry(const Result<Json>& answer) {
    EXPECT_TRUE(answer && answer->is_string());
    return answer && answer->is_string() ? *json::parse(answer->get<std::string>()) : Json();
  }
  TempDir home{"korv-data-e2e"};
};

TEST_F(DataE2e, BusinessesAreCreatedRenamedAndSelectedEachWithItsFolder) {
  E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  const auto data = home.path() / ".korv";

  auto listed = entry(app.invoke("list_businesses"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "default");

  auto bakery = entry(app.invoke("create_business", {{"name", "Bakery"}}));
  auto florist = entry(app.invoke("create_business", {{"name", "Florist"}}));
  const std::string bakery_id = bakery["id"], florist_id = florist["id"];
  ASSERT_NE(bakery_id, florist_id);
  for (const auto& [id, name] : {std::pair{bakery_id, "Bakery"}, std::pair{florist_id, "Florist"}}) {
    EXPECT_EQ(read_file(data / "businesses" / id / "business-profile.md"),
              fmt::format("# {} Business Profile\n\nEdit this profile in Settings to describe your business.\n", name));
  }

  EXPECT_EQ(app.invoke("rename_business", {{"businessId", bakery_id}, {"name", "Bakery & Co"}}), Result<Json>("Renamed"));
  EXPECT_EQ(app.invoke("rename_business", {{"businessId", "biz_0"}, {"name", "x"}}),
            Result<Json>(fail("Business 'biz_0' not found")));
  EXPECT_EQ(app.invoke("set_active_business", {{"businessId", florist_id}}), Result<Json>("Active business set"));

  // Documents without a business id land in the selected business's folder.
  EXPECT_EQ(app.invoke("save_bb_state", {{"content", "{\"step\":3}"}}), Result<Json>("Business builder state saved"));
  EXPECT_EQ(read_file(data / "businesses" / florist_id / "business-builder.json"), "{\"step\":3}");
  EXPECT_EQ(app.invoke("get_bb_state", {{"businessId", bakery_id}}), Result<Json>(""));

  listed = entry(app.invoke("list_businesses"));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1]["name"], "Bakery & Co");
  EXPECT_EQ(listed[2]["name"], "Florist");

  // A profile saved through another spelling of its business folder stays.
  const auto florist_dir = data / "businesses" / florist_id;
  fs::create_directory_symlink(florist_dir, home.path() / "florist-link");
  for (const auto& target : {(florist_dir / ".." / florist_id).string(), (home.path() / "florist-link").string()}) {
    SCOPED_TRACE(target);
    const std::string text = "# Florist via " + target;
    EXPECT_EQ(app.invoke("save_business_profile", {{"content", text}, {"businessId", florist_id}, {"targetDir", target}}),
              Result<Json>("Business profile saved"));
    EXPECT_EQ(app.invoke("get_business_profile", {{"businessId", florist_id}, {"targetDir", target}}), Result<Json>(text));
    EXPECT_EQ(read_file(florist_dir / "business-profile.md"), text);
  }

  // An id that would leave the businesses folder.
  const Result<Json> invalid = fail("Invalid business");
  EXPECT_EQ(app.invoke("get_bb_state", {{"businessId", "../x"}}), invalid);
  EXPECT_EQ(app.invoke("save_business_profile", {{"content", "x"}, {"businessId", "../x"}}), invalid);
  EXPECT_EQ(app.invoke("set_active_business", {{"businessId", "../x"}}), invalid);
  EXPECT_FALSE(fs::exists(data / "x"));
  EXPECT_EQ((*json::parse(read_file(data / "config.json")))["activeBusinessId"], florist_id);
}

// Every file below the folder, whole.
std::string all_files(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out += e.path().string() + "\n" + read_file(e.path()) + "\n";
  return out;
}

TEST_F(DataE2e, ConfigurationSecretsAndPinSurviveARestartAndSecretsStayInTheKeyring) {
  KORV_REQUIRE_REAL_KEYRING();
  const std::string api_key = "sk-e2e-" + files::random_name_part();
  const std::string cdp_name = "cdp-name-" + files::random_name_part();
  const std::string cdp_private = "cdp-private-" + files::random_name_part();
  {
    E2eApp app({.home = home.path()});
    ASSERT_TRUE(app.started()) << app.started().error();
    EXPECT_EQ(app.invoke("has_pin"), Result<Json>(false));
    EXPECT_EQ(app.invoke("verify_pin", {{"pin", "anything"}}), Result<Json>(true));

    Json config = {{"aiName", "Ava"}, {"voiceSpeed", 1.1}, {"apiKey", api_key}, {"cdpApiKeyName", cdp_name},
                   {"cdpApiKeyPrivateKey", cdp_private}, {"setupCompleted", true}};
    EXPECT_EQ(app.invoke("save_config", {{"config", config}}), Result<Json>("Config saved successfully"));
    auto reply = app.invoke("get_config");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["aiName"], "Ava");
    EXPECT_EQ((*reply)["apiKey"], api_key);
    EXPECT_EQ((*reply)["cdpApiKeyPrivateKey"], cdp_private);

    ASSERT_EQ(app.invoke("set_pin", {{"pin", "4321"}}), Result<Json>(nullptr));
    EXPECT_EQ(app.invoke("has_pin"), Result<Json>(true));
    EXPECT_EQ(app.invoke("verify_pin", {{"pin", "4321"}}), Result<Json>(true));
    EXPECT_EQ(app.invoke("verify_pin", {{"pin", "4322"}}), Result<Json>(false));
    ASSERT_EQ(app.invoke("clear_pin"), Result<Json>(nullptr));
    EXPECT_EQ(app.invoke("has_pin"), Result<Json>(false));
    EXPECT_EQ(app.invoke("verify_pin", {{"pin", "0000"}}), Result<Json>(true));
    ASSERT_EQ(app.invoke("set_pin", {{"pin", "8642"}}), Result<Json>(nullptr));

    ASSERT_TRUE(app.close_main_window());
    EXPECT_EQ(app.wait_exit(), 0);
  }
  // The keyring holds the secrets; no file of the data folder does.
  auto& keyring = secrets::store();
  EXPECT_EQ(keyring.get("api_key"), Result<std::optional<std::string>>(api_key));
  EXPECT_EQ(keyring.get("cdp_api_key_name"), Result<std::optional<std::string>>(cdp_name));
  EXPECT_EQ(keyring.get("cdp_api_key_private_key"), Result<std::optional<std::string>>(cdp_private));
  const auto files = all_files(home.path() / ".korv");
  for (const auto& secret : {api_key, cdp_name, cdp_private}) EXPECT_EQ(files.find(secret), std::string::npos) << secret;
  {
    E2eApp again({.home = home.path()});
    ASSERT_TRUE(again.started()) << again.started().error();
    auto reply = again.invoke("get_config");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["apiKey"], api_key);
    EXPECT_EQ((*reply)["cdpApiKeyName"], cdp_name);
    EXPECT_EQ((*reply)["voiceSpeed"], 1.1);
    EXPECT_EQ((*reply)["setupCompleted"], true);
    EXPECT_EQ(again.invoke("has_pin"), Result<Json>(true));
    EXPECT_EQ(again.invoke("verify_pin", {{"pin", "8642"}}), Result<Json>(true));
    EXPECT_EQ(again.invoke("verify_pin", {{"pin", "4321"}}), Result<Json>(false));
  }
  EXPECT_EQ(all_files(home.path() / ".korv").find(api_key), std::string::npos);
  for (auto account : {"api_key", "cdp_api_key_name", "cdp_api_key_private_key"}) (void)keyring.remove(account);
}

// Secrets that an older version left in config.json move to the keyring at
// the start, before any call: the file keeps none of them, and the settings
// still answer them.
TEST_F(DataE2e, SecretsLeftInTheSettingsFileMoveToTheKeyringAtTheStart) {
  KORV_REQUIRE_REAL_KEYRING();
  const std::string api_key = "sk-left-" + files::random_name_part();
  const std::string cdp_name = "cdp-left-" + files::random_name_part();
  auto& keyring = secrets::store();
  for (auto account : {"api_key", "cdp_api_key_name"}) (void)keyring.remove(account);
  write_file(home / ".korv" / "config.json",
             Json{{"aiName", "Ava"}, {"apiKey", api_key}, {"cdpApiKeyName", cdp_name}}.dump());
  {
    E2eApp app({.home = home.path()});
    ASSERT_TRUE(app.started()) << app.started().error();
    auto reply = app.invoke("get_config");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["aiName"], "Ava");
    EXPECT_EQ((*reply)["apiKey"], api_key);
    EXPECT_EQ((*reply)["cdpApiKeyName"], cdp_name);
    ASSERT_TRUE(app.close_main_window());
    EXPECT_EQ(app.wait_exit(), 0);
  }
  EXPECT_EQ(keyring.get("api_key"), Result<std::optional<std::string>>(api_key));
  EXPECT_EQ(keyring.get("cdp_api_key_name"), Result<std::optional<std::string>>(cdp_name));
  const auto files = all_files(home.path() / ".korv");
  for (const auto& secret : {api_key, cdp_name}) EXPECT_EQ(files.find(secret), std::string::npos) << secret;
  EXPECT_NE(read_file(home / ".korv" / "config.json").find("Ava"), std::string::npos);
  for (auto account : {"api_key", "cdp_api_key_name"}) (void)keyring.remove(account);
}

// Through the real window: 1 MiB of text with characters of every width
// saved and read back whole and unchanged, and an object answer whose keys
// reach the page in the order the program wrote them.
TEST_F(DataE2e, LargeTextsAndObjectAnswersReachThePageExactly) {
  E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();

  // Two-, three- and four-byte characters (the last one a surrogate pair in
  // the page), quotes, a backslash, a tab, control characters and a NUL.
  std::string line = "## Caf\u00e9 \"Ma\u00efs\" \\ 8\u201318 \u20ac \u4e2d\u6587 \U0001F600\t\x01";
  line += '\0';
  line += " end\n";
  auto round_trip = app.eval("const line = " + Json(line).dump() +
                             "; let big = '', lines = 0; while (big.length < (1 << 20)) { big += line; lines++; }"
                             " const saved = await window.__KORV__.invoke('save_user_profile', {content: big});"
                             " const back = await window.__KORV__.invoke('get_user_profile');"
                             " return {saved, lines, length: big.length, same: back === big, back_length: back.length};",
                             60s);
  ASSERT_TRUE(round_trip) << round_trip.error();
  EXPECT_EQ((*round_trip)["saved"], "User profile saved");
  EXPECT_EQ((*round_trip)["same"], true) << (*round_trip)["length"] << " sent, " << (*round_trip)["back_length"]
                                         << " came back";
  std::string expected;
  for (int i = 0; i < (*round_trip)["lines"].get<int>(); ++i) expected += line;
  EXPECT_GE(expected.size(), std::size_t{1} << 20);
  EXPECT_TRUE(read_file(home.path() / ".korv" / "user-profile.md") == expected) << "the saved file differs";

  // The configuration answers as an object in the order of its record.
  Json config = {{"aiName", "Ava"}, {"voiceSpeed", 1.1}, {"llmProvider", "local"}, {"llmModel", "m"},
                 {"setupCompleted", true}};
  ASSERT_EQ(app.invoke("save_config", {{"config", config}}), Result<Json>("Config saved successfully"));
  auto answer = app.invoke("get_config");
  ASSERT_TRUE(answer) << answer.error();
  auto record = data::config_from_text(answer->dump());
  ASSERT_TRUE(record) << record.error();
  const auto reply = data::config_to_reply(*record);
  std::vector<std::string> written;
  for (const auto& [key, value] : reply.items()) written.push_back(key);
  ASSERT_FALSE(std::is_sorted(written.begin(), written.end())) << "the record's order would not show a reordering";
  auto keys = app.eval("return Object.keys(await window.__KORV__.invoke('get_config'));");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, Json(written));
}

// A business profile or a configuration file that would hold the window (a
// FIFO waits for a writer for ever, a huge file is read whole): each answers
// at once, and a call sent beside it is answered meanwhile.
TEST_F(DataE2e, TheWindowAnswersBesideAFifoOrHugeProfileAndAFifoConfiguration) {
  E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  const auto data = home.path() / ".korv";
  const auto profile = data / "businesses" / "default" / "business-profile.md";
  const test::PageCall probe{"get_home_dir"};
  ASSERT_EQ(app.invoke("get_business_profile"), Result<Json>(""));  // makes the business folder

  const auto beside = [&](const test::PageCall& slow, const std::string& error) {
    SCOPED_TRACE(slow.command);
    auto r = test::invoke_beside(app, slow, probe, 30s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["slow"].value("error", ""), error) << r->dump();
    EXPECT_EQ((*r)["probe"].value("value", ""), home.path().string()) << r->dump();
    EXPECT_LT((*r)["probe"]["ms"].get<double>(), test::beside_limit_ms(*r)) << r->dump();
    EXPECT_LT((*r)["slow"]["ms"].get<double>(), 5000) << r->dump();
  };
  // 64 MiB of text: refused unread.
  write_file(profile, std::string(64 << 20, 'p'));
  beside({"get_business_profile"}, "Failed to read business profile: File is larger than 8388608 bytes");
  // A FIFO: neither read nor written.
  std::filesystem::remove(profile);
  ASSERT_EQ(::mkfifo(profile.c_str(), 0600), 0);
  beside({"get_business_profile"}, "Failed to read business profile: Not a regular file");
  beside({"save_business_profile", {{"content", "# Profile"}}}, "Failed to write business profile: Not a regular file");
  // A FIFO configuration.
  std::filesystem::remove(data / "config.json");
  ASSERT_EQ(::mkfifo((data / "config.json").c_str(), 0600), 0);
  beside({"get_config"}, "Failed to read config file: Not a regular file");
}

// Another copy of the program holds config.json's update lock (played by
// flock(1)) while the window saves the configuration: the save waits for it
// off the window's thread, so get_home_dir answers as fast as alone, and
// goes through once the other copy lets go.
TEST_F(DataE2e, TheWindowAnswersWhileASaveWaitsForAnotherCopysUpdateLock) {
  E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  const auto data = home.path() / ".korv";
  const auto lock = data / ".config.json.lock";
  FlockHolder other_copy(lock);
  ASSERT_EQ(other_copy.error(), "");
  // The other copy lets go once the window's save is seen holding the lock
  // file and the probes beside it have answered.
  auto r = test::invoke_beside_held(
      app, {"save_config", {{"config", {{"aiName", "Behind the lock"}}}}}, {"get_home_dir"},
      [&] { return holds_open(app.pid(), lock); }, [&] { other_copy.release(); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT((*r)["probe"]["ms"].get<double>(), test::beside_limit_ms(*r)) << r->dump();
  EXPECT_TRUE((*r)["probe"]["beforeSlow"].get<bool>()) << r->dump();
  EXPECT_EQ((*r)["slow"].value("value", ""), "Config saved successfully") << r->dump();
  EXPECT_TRUE((*r)["held"]["slowWaited"].get<bool>() && (*r)["held"]["pendingAtRelease"].get<bool>())
      << "the save did not wait for the other copy's lock: " << r->dump();
  auto saved = json::parse(read_file(data / "config.json"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["aiName"], "Behind the lock");
}

}  // namespace
}  // namespace korv::test
