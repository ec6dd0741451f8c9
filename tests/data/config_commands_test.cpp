// get_config, get_image_provider_settings and save_config, with the secrets
// in an in-memory store (the real keyring is exercised end to end).
#include <gtest/gtest.h>

#include "data/config_commands.hpp"
#include "data/config_store.hpp"
#include "data/kept_at_quit.hpp"
#include "data/unrun_changes.hpp"
#include "support/fake_app.hpp"
#include "core/files.hpp"
#include "data_fixture.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "support/keyring.hpp"

namespace korv::test {
namespace {

using data::get_config;
using data::get_image_provider_settings;
using data::save_config;

// Follows settings as they split between config.json and the secret store. apiKey, cdpApiKeyName
// and cdpApiKeyPrivateKey belong in the store as api_key, cdp_api_key_name and
// cdp_api_key_private_key, while the other members stay in the file. save_config writes both
// sides, get_config joins them again, and move_config_secrets_to_store takes over secrets still
// found in the file. The tests seed one or both sides, make the store refuse entries where needed,
// and then look at each side separately, since a correct reply alone would not show where a secret
// is kept.
const std::string kBom = "\xEF\xBB\xBF";

// file() and record() dereference their results unchecked, so they need a file that parses and an
// object whose members fit the record.
class ConfigCommands : public DataTest {
 protected:
  Json file() const { return *json::parse(get("config.json")); }
  data::Config record(const Json& object) const { return *data::config_from_value(object); }
  // Large enough that the size guard never matters here.
  std::string others() const {
    // The members come without braces so that a test can add its own: the caller writes "{", then
    // these, then a tail that begins with a comma.
    return R"("pinHash":"$2b$12$abcdefghijklmnopqrstuu5tQ4TqfSYbYDAl3OwW8Ql9V8SSaJ6C","activeBusinessId":"biz_1",)"
           R"("providerKeys":["openai"],"mcpServers":{"fs":{"command":"x"}})";
  }
  // A start, which moves the file's secrets to the store, then a read.
  Result<OrderedJson> started_then_read() {
    data::move_config_secrets_to_store();
    return get_config();
  }
};

TEST_F(ConfigCommands, AFreshInstallHasNoConfigButCanSaveOne) {
  // A missing file is an error for get_config but an empty object for the image settings, and
  // save_config takes it as an empty start.
  EXPECT_EQ(get_config(), Result<OrderedJson>(fail("Failed to read config file: No such file or directory")));
  EXPECT_EQ(get_image_provider_settings(), Result<Json>(Json::object()));
  EXPECT_EQ(save_config(record({{"aiName", "Ava"}})), Result<std::string>("Config saved successfully"));
  EXPECT_EQ(file()["aiName"], "Ava");
  auto reply = get_config();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["aiName"], "Ava");
}

TEST_F(ConfigCommands, ABlankOrDamagedFileIsReportedByGetConfig) {
  put("config.json", kBom + "  ");
  // The mark is taken off before parsing, so it does not count in the position: the two blanks
  // after it put the end of the text at column 2.
  EXPECT_EQ(get_config().error(), "Failed to parse config: EOF while parsing a value at line 1 column 2");
  // One known member of the wrong type fails the whole read; it is not replaced with a default.
  put("config.json", R"({"voiceEnabled":"yes"})");
  EXPECT_TRUE(get_config().error().starts_with("Failed to parse config: invalid type: string \"yes\", expected a boolean"));
}

TEST_F(ConfigCommands, AByteOrderMarkIsSkippedEverywhere) {
  put("config.json", kBom + "{" + others() + R"(,"aiName":"Ava","imagegenProvider":"x"})");
  auto reply = get_config();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["aiName"], "Ava");
  EXPECT_EQ(get_image_provider_settings(), Result<Json>(Json{{"imagegenProvider", "x"}}));
  // The record holds only llmModel, so the other members asserted below must come from the file.
  // That works only if the merge, too, reads past the mark.
  ASSERT_TRUE(save_config(record({{"llmModel", "m"}})));
  auto saved = file();
  EXPECT_EQ(saved["llmModel"], "m");
  EXPECT_EQ(saved["aiName"], "Ava");
  EXPECT_EQ(saved["activeBusinessId"], "biz_1");
}

// At the start, not at a read: reading the settings changes neither the file
// nor the store, and the next start moves the copy.
TEST_F(ConfigCommands, ASecretInTheFileMovesToTheStoreAtTheStart) {
  // One secret has a value and two are empty strings, which the start treats differently: the
  // first is moved, the empty ones are simply taken out.
  const std::string content = "{" + others() + R"(,"apiKey":"sk-file","cdpApiKeyName":"","cdpApiKeyPrivateKey":""})";
  put("config.json", content);
  auto read = get_config();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["apiKey"], "sk-file");
  EXPECT_EQ(get("config.json"), content);
  EXPECT_FALSE(exists("config.json.bak"));
  EXPECT_TRUE(store().entries().empty());

  put("config.json", "{" + others() + R"(,"apiKey":"sk-file","cdpApiKeyName":"","cdpApiKeyPrivateKey":""})");
  auto reply = started_then_read();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["apiKey"], "sk-file");
  // An empty secret counts as none, so the reply leaves the member out instead of giving an empty
  // string.
  EXPECT_FALSE(reply->contains("cdpApiKeyName"));
  EXPECT_EQ(store().peek("api_key"), "sk-file");
  auto rewritten = file();
  EXPECT_FALSE(rewritten.contains("apiKey"));
  EXPECT_FALSE(rewritten.contains("cdpApiKeyName"));
  EXPECT_EQ(rewritten["pinHash"], Json::parse("{" + others() + "}")["pinHash"]);
}

TEST_F(ConfigCommands, SecretsFromTheStoreFillTheRecord) {
  store().set("api_key", "sk-store");
  store().set("cdp_api_key_name", "name");
  store().set("cdp_api_key_private_key", "private");
  const std::string content = "{" + others() + "}";
  put("config.json", content);
  // The second read gives the same answer only if the first one left the store's entries in place.
  for (int read = 0; read < 2; ++read) {
    auto reply = get_config();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["apiKey"], "sk-store");
    EXPECT_EQ((*reply)["cdpApiKeyName"], "name");
    EXPECT_EQ((*reply)["cdpApiKeyPrivateKey"], "private");
  }
  // Nothing to take out of the file: it is not rewritten, and its backups
  // still hold what they held.
  EXPECT_EQ(get("config.json"), content);
  EXPECT_FALSE(exists("config.json.bak"));
}

TEST_F(ConfigCommands, NoSecretAnywhereWritesNothing) {
  put("config.json", "{" + others() + "}");
  ASSERT_TRUE(get_config());
  // A rewrite of the file leaves a backup beside it, so the missing backup shows that nothing was
  // written.
  EXPECT_FALSE(exists("config.json.bak"));
  EXPECT_TRUE(store().entries().empty());
}

TEST_F(ConfigCommands, ASecretStaysInTheFileWhileTheStoreRefusesIt) {
  const std::string content = "{" + others() + R"(,"apiKey":"sk-file","cdpApiKeyName":"cdp-name"})";
  put("config.json", content);
  // Only this entry is refused, which shows that each secret moves on its own: one refusal does
  // not hold the others back.
  store().fail_account(secrets::MemorySecretStore::Op::Set, "api_key");
  auto reply = started_then_read();
  ASSERT_TRUE(reply) << reply.error();
  // The store has no api_key, so the reply must take the value from the file. Had the file's copy
  // been removed before the store accepted it, the key would be lost.
  EXPECT_EQ((*reply)["apiKey"], "sk-file");
  auto rewritten = file();
  EXPECT_EQ(rewritten["apiKey"], "sk-file");        // kept: the store does not hold it
  EXPECT_FALSE(rewritten.contains("cdpApiKeyName"));  // moved: the store holds it
  EXPECT_EQ(store().peek("cdp_api_key_name"), "cdp-name");
}

// A copy in the file holding a NUL byte (JSON's \u0000) would reach every
// Node child from the store, whose environment cannot carry it: it stays in
// the file and the store keeps what it held, while the other secret moves.
TEST_F(ConfigCommands, ASecretInTheFileHoldingANulStaysThereAndTheStoreKeepsItsValue) {
  store().set("cdp_api_key_name", "cdp-stored");
  put("config.json", "{" + others() + R"(,"apiKey":"sk-file","cdpApiKeyName":"cdp\u0000name"})");
  auto reply = started_then_read();
  ASSERT_TRUE(reply) << reply.error();
  // Both sides hold a value here and the file's copy wins. The length of 8 counts the NUL between
  // "cdp" and "name", which a plain literal would end at.
  EXPECT_EQ((*reply)["cdpApiKeyName"], std::string("cdp\0name", 8));
  EXPECT_EQ(store().peek("cdp_api_key_name"), "cdp-stored");
  EXPECT_EQ(store().peek("api_key"), "sk-file");
  auto rewritten = file();
  EXPECT_EQ(rewritten["cdpApiKeyName"], std::string("cdp\0name", 8));
  EXPECT_FALSE(rewritten.contains("apiKey"));
}

TEST_F(ConfigCommands, AFailedSaveLeavesFileAndStoreAsItFoundThem) {
  using Op = secrets::MemorySecretStore::Op;
  struct Case {
    std::string name;
    std::string refused_entry;  // empty: the store takes everything
    std::string file_tail;      // after others()
    std::string error_start;
  };
  // The secrets go to the store one after another, so a late refusal finds earlier ones already
  // replaced. In the first case api_key has to return from sk-1 to sk-old. In the second,
  // cdp_api_key_name had no entry before and must have none again, not an empty one. In the third
  // the store accepts everything, but the file cannot be merged.
  const std::vector<Case> cases = {
      {"second secret refused", "cdp_api_key_name", R"(,"aiName":"old"})",
       "Failed to save cdp_api_key_name in the secret store: no secret service"},
      {"third secret refused", "cdp_api_key_private_key", R"(,"aiName":"old"})",
       "Failed to save cdp_api_key_private_key in the secret store: no secret service"},
      {"file does not parse", "", R"(,"aiName":)", "Failed to parse config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    // This has to come before the entries are seeded: the refusal of cdp_api_key_private_key set
    // in the second round would otherwise block seeding it in the third.
    store().clear_failures();
    for (const auto& [entry, value] : store().entries()) store().remove(entry);
    store().set("api_key", "sk-old");
    store().set("cdp_api_key_private_key", "p-old");
    // The snapshot holds two entries, without cdp_api_key_name, so comparing against it catches an
    // entry left behind as well as a changed value.
    const auto before = store().entries();
    const std::string content = "{" + others() + c.file_tail;
    put("config.json", content);
    if (!c.refused_entry.empty()) store().fail_account(Op::Set, c.refused_entry, "no secret service");

    auto saved = save_config(
        record({{"aiName", "new"}, {"apiKey", "sk-1"}, {"cdpApiKeyName", "n"}, {"cdpApiKeyPrivateKey", "p"}}));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(c.error_start)) << saved.error();
    EXPECT_EQ(store().entries(), before);
    EXPECT_EQ(get("config.json"), content);
  }
}

TEST_F(ConfigCommands, ASavedSecretReplacesTheCopyTheStoreOnceRefused) {
  put("config.json", "{" + others() + R"(,"apiKey":"sk-old"})");
  store().fail_account(secrets::MemorySecretStore::Op::Set, "api_key");
  ASSERT_TRUE(started_then_read());
  ASSERT_TRUE(file().contains("apiKey"));  // kept while the store refuses it
  store().clear_failures();

  ASSERT_TRUE(save_config(record({{"apiKey", "sk-new"}})));
  // The file's copy has to go when the new key is stored. A copy in the file wins over the store
  // at a read, so get_config would otherwise go on answering sk-old.
  EXPECT_FALSE(file().contains("apiKey"));
  auto reply = get_config();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["apiKey"], "sk-new");
  EXPECT_EQ(store().peek("api_key"), "sk-new");
}

TEST_F(ConfigCommands, ASavedSecretReplacesAnOlderFileCopyInTheRealKeyring) {
  KORV_REQUIRE_REAL_KEYRING();
  // A service of this test's own keeps the session's other entries apart.
  auto keyring = std::make_shared<secrets::LibsecretStore>("korvane-test-" + files::random_name_part());
  // The real keyring takes the place of the in-memory store until this object goes out of scope,
  // so save_config and get_config below both use it.
  secrets::ScopedSecretStore real(keyring);
  put("config.json", "{" + others() + R"(,"apiKey":"sk-old"})");  // left by a store that refused it
  ASSERT_TRUE(save_config(record({{"apiKey", "sk-new"}})));
  auto reply = get_config();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["apiKey"], "sk-new");
  EXPECT_EQ(keyring->get("api_key"), Result<std::optional<std::string>>(std::string("sk-new")));
  EXPECT_FALSE(file().contains("apiKey"));
  // Entries in a real keyring outlive the process, so the test takes its own away again.
  ASSERT_TRUE(keyring->remove("api_key"));
}

TEST_F(ConfigCommands, SaveConfigPutsSecretsInTheStoreAndNeverInTheFile) {
  put("config.json", "{" + others() + "}");
  ASSERT_TRUE(save_config(record({{"apiKey", "sk-1"}, {"cdpApiKeyName", "n"}, {"cdpApiKeyPrivateKey", "p"}})));
  EXPECT_EQ(store().peek("api_key"), "sk-1");
  EXPECT_EQ(store().peek("cdp_api_key_name"), "n");
  EXPECT_EQ(store().peek("cdp_api_key_private_key"), "p");
  // The backup is searched too, since a secret there would be on disk just the same. The
  // one-letter secrets are searched with their quotes, because a bare n or p also occurs in member
  // names.
  for (auto name : {"config.json", "config.json.bak"}) {
    for (auto secret : {"sk-1", "\"n\"", "\"p\""}) EXPECT_EQ(get(name).find(secret), std::string::npos) << name;
  }
  EXPECT_EQ((*get_config())["apiKey"], "sk-1");
}

TEST_F(ConfigCommands, SaveConfigMergesIntoWhatOtherPartsKeep) {
  struct Case {
    std::string name;
    Json stored;    // members besides the others()
    Json incoming;  // the record's members
    Json expected;  // members of the file afterwards (checked one by one)
    std::vector<std::string> absent;
  };
  // An empty string does not mean the same for every member: wakeWord keeps the stored value,
  // imagegenHfKey is removed, and language is stored empty. setupCompleted goes from false to true
  // but never back. A member the record does not carry, such as modelTiers, keeps what the file
  // had.
  const std::vector<Case> cases = {
      {"setup stays done", {{"setupCompleted", true}}, {{"setupCompleted", false}}, {{"setupCompleted", true}}, {}},
      {"setup becomes done", {{"setupCompleted", false}}, {{"setupCompleted", true}}, {{"setupCompleted", true}}, {}},
      {"an empty wake word keeps the stored one", {{"wakeWord", "hey"}}, {{"wakeWord", ""}}, {{"wakeWord", "hey"}}, {}},
      {"an empty hf key clears it", {{"imagegenHfKey", "hf"}}, {{"imagegenHfKey", ""}}, Json::object(), {"imagegenHfKey"}},
      {"language is always written", {{"language", "de"}}, {{"language", ""}}, {{"language", ""}}, {}},
      {"absent optional values keep theirs", {{"modelTiers", {{"a", 1}}}}, Json::object(), {{"modelTiers", {{"a", 1}}}}, {}},
      {"a pin hash in the record is never copied",
       Json::object(),
       Json::object(),
       {{"pinHash", "$2b$12$abcdefghijklmnopqrstuu5tQ4TqfSYbYDAl3OwW8Ql9V8SSaJ6C"}, {"activeBusinessId", "biz_1"},
        {"providerKeys", {"openai"}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    Json stored = Json::parse("{" + others() + "}");
    // The case's members are laid over the common ones, so each round starts from a full file and
    // can also check that mcpServers survives.
    stored.update(c.stored);
    put("config.json", json::dump_pretty(stored));
    ASSERT_TRUE(save_config(record(c.incoming)));
    auto saved = file();
    // Indexing a non-const object with a missing key adds a null, so a lost member shows up as a
    // failed comparison and not as a crash. Only the keys a case names are compared; other members
    // may be present.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(saved[key], value) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(saved.contains(key)) << key;
    EXPECT_EQ(saved["mcpServers"], Json::parse("{" + others() + "}")["mcpServers"]);
  }
}

TEST_F(ConfigCommands, SaveConfigNeverReplacesAFileItCannotParse) {
  // The text stops after a colon, so nothing can be merged from it. Writing the record alone would
  // drop the PIN hash and the selection that can still be read in it.
  const std::string content = "{" + others() + R"(,"aiName":)";
  put("config.json", content);
  auto saved = save_config(record({{"aiName", "new"}}));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to parse config: ")) << saved.error();
  EXPECT_EQ(get("config.json"), content);
}

TEST_F(ConfigCommands, SaveConfigOverANonObjectWritesTheRecordAlone) {
  // This parses, but an array has no members to merge, so the save replaces it.
  // set_active_business differs: it refuses a config that is not an object.
  put("config.json", "[1,2,3]");
  ASSERT_TRUE(save_config(record({{"aiName", "a"}})));
  EXPECT_EQ(file()["aiName"], "a");
}

TEST_F(ConfigCommands, SaveConfigReportsWhatStoppedIt) {
  // A large file that cannot be read is refused before the writer is reached.
  put("config.json", std::string(300, ' ') + "\xFF");
  auto saved = save_config(record(Json::object()));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to read config file: ")) << saved.error();
  // A backup that cannot be made does not stop the write.
  std::filesystem::remove_all(data());
  // A folder at the backup's name makes the backup fail, and the new settings are still written.
  std::filesystem::create_directories(data() / "config.json.bak");
  put("config.json", R"({"aiName":"old"})");
  ASSERT_TRUE(save_config(record({{"aiName", "new"}})));
  EXPECT_EQ(file()["aiName"], "new");
  // No data folder can be made where a file stands.
  std::filesystem::remove_all(data());
  // With a plain file at the data folder's path the folder cannot be created, so the save stops at
  // that step and names it.
  write_file(data(), "a file");
  saved = save_config(record(Json::object()));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to create config directory: ")) << saved.error();
}

TEST_F(ConfigCommands, ImageProviderSettingsTakeOnlyStringMembersOfTheSevenKeys) {
  put("config.json", R"({"imagegenXaiKey":5,"imagegenProvider":"","imagegenHfKey":"hf","imagegenGoogleKey":"g","other":"o"})");
  // The number is skipped and the empty string is kept, so the type decides and not whether there
  // is a value. imagegenHfKey is a string and still left out, because it is not one of the keys
  // this command gives out.
  EXPECT_EQ(get_image_provider_settings(), Result<Json>(Json{{"imagegenProvider", ""}, {"imagegenGoogleKey", "g"}}));
  put("config.json", "[]");
  // Valid JSON that is not an object gives no settings and no error. A blank file does not parse,
  // and a byte that is not UTF-8 already fails the read, so those two give different messages.
  EXPECT_EQ(get_image_provider_settings(), Result<Json>(Json::object()));
  put("config.json", " ");
  EXPECT_EQ(get_image_provider_settings(), Result<Json>(fail("Saved image settings could not be parsed")));
  put("config.json", "{\"a\":\"\xFF\"}");
  EXPECT_EQ(get_image_provider_settings(), Result<Json>(fail("Saved image settings could not be read")));
}

}  // namespace
}  // namespace korv::test

namespace korv::test {
namespace {

// A settings save the road out left unrun is kept for the next start, but
// its keys go to the secret store at once: the kept file never holds one.
TEST_F(ConfigCommands, ASettingsSaveKeptAtAQuitKeepsNoKeyOnDisk) {
  put("config.json", "{" + others() + "}");
  // This is a call that never ran: its payload still holds both keys in plain text, as the caller
  // sent them.
  IpcCall ipc{.command = "save_config",
                        .payload = R"({"config":{"aiName":"Kept","apiKey":"sk-kept","cdpApiKeyName":"n-kept"}})"};
  FakeApp app;
  CallArgs args(ipc, app);
  data::keep_unrun_settings(args);
  EXPECT_EQ(store().peek("api_key"), "sk-kept");
  // Each kept file must hold the ordinary setting and neither key. The loop says nothing about an
  // empty folder; that a change was kept at all is shown by aiName after it is applied.
  for (const auto& kept : std::filesystem::directory_iterator(data() / std::string(data::kUnrunChangesFolder))) {
    const std::string text = read_file(kept.path());
    EXPECT_NE(text.find("Kept"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-kept"), std::string::npos) << text;
    EXPECT_EQ(text.find("n-kept"), std::string::npos) << text;
  }
  // The appliers are registered before the changes are applied, as apply_unrun_changes needs one
  // for the kept save.
  data::add_data_unrun_appliers();
  testing::internal::CaptureStderr();
  data::apply_unrun_changes();
  (void)testing::internal::GetCapturedStderr();
  auto reply = get_config();
  ASSERT_TRUE(reply) << reply.error();
  // The name comes from the kept file, while both keys come from the store, where they were put at
  // the quit. Applying a change that lacks the keys must therefore not clear the stored ones.
  EXPECT_EQ((*reply)["aiName"], "Kept");
  EXPECT_EQ((*reply)["apiKey"], "sk-kept");
  EXPECT_EQ((*reply)["cdpApiKeyName"], "n-kept");
  EXPECT_FALSE(file().contains("apiKey"));
}

}  // namespace
}  // namespace korv::test
