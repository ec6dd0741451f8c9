#include <gtest/gtest.h>

#include <sys/stat.h>

#include "credentials/skill_credentials.hpp"
#include "credentials_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

using credentials::delete_skill_cred;
using credentials::get_skill_cred;
using credentials::get_skill_cred_for_business;
using credentials::save_skill_cred;
using Op = secrets::MemorySecretStore::Op;

class SkillCredentialsTest : public CredentialsTest {
 protected:
  ino_t config_inode() const {
    struct stat st{};
    return ::stat((data_folder() / "config.json").c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(SkillCredentialsTest, GlobalAndBusinessEntries) {
  write_config(Json{{"activeBusinessId", "biz-a"}});
  ASSERT_TRUE(save_skill_cred("ELEVENLABS_API_KEY", "el-1", std::nullopt));
  ASSERT_TRUE(save_skill_cred("TWITTER_API_KEY", "tw-a", std::nullopt));  // the selected business
  ASSERT_TRUE(save_skill_cred("TWITTER_API_KEY", "tw-b", std::string("biz-b")));

  EXPECT_EQ(store().peek("skill_cred_ELEVENLABS_API_KEY"), "el-1");
  EXPECT_EQ(store().peek("skill_cred_business_biz-a_TWITTER_API_KEY"), "tw-a");
  EXPECT_EQ(store().peek("skill_cred_business_biz-b_TWITTER_API_KEY"), "tw-b");

  EXPECT_EQ(get_skill_cred("TWITTER_API_KEY", std::nullopt), "tw-a");
  EXPECT_EQ(get_skill_cred("TWITTER_API_KEY", std::string("biz-b")), "tw-b");
  EXPECT_EQ(get_skill_cred("ELEVENLABS_API_KEY", std::string("biz-b")), "el-1");  // global ignores the business
  EXPECT_EQ(credentials::list_skill_cred_keys(), (std::vector<std::string>{"ELEVENLABS_API_KEY", "TWITTER_API_KEY"}));

  // A business credential with no business reads nothing, even with a global entry.
  ASSERT_TRUE(store().set("skill_cred_TWITTER_API_KEY", "global"));
  EXPECT_EQ(get_skill_cred("TWITTER_API_KEY", std::string("")), "");
  EXPECT_EQ(save_skill_cred("TWITTER_API_KEY", "x", std::string("")).error(),
            "Select a business before saving its social connection.");
}

TEST_F(SkillCredentialsTest, LegacyGlobalValueBelongsToOneBusinessUntilItsOwnDeletion) {
  write_config(Json{{"legacySocialCredentialBusinessId", "biz-a"}});
  ASSERT_TRUE(store().set("skill_cred_DISCORD_BOT_TOKEN", "legacy"));
  EXPECT_EQ(get_skill_cred_for_business("DISCORD_BOT_TOKEN", "biz-a"), "legacy");
  EXPECT_EQ(get_skill_cred_for_business("DISCORD_BOT_TOKEN", "biz-b"), "");

  ASSERT_TRUE(delete_skill_cred("DISCORD_BOT_TOKEN", std::string("biz-a")));
  EXPECT_EQ(store().peek("skill_cred_business_biz-a_DISCORD_BOT_TOKEN"), "");
  EXPECT_EQ(get_skill_cred_for_business("DISCORD_BOT_TOKEN", "biz-a"), "");
  EXPECT_EQ(credentials::list_skill_cred_keys(), std::vector<std::string>{"DISCORD_BOT_TOKEN"});
}

TEST_F(SkillCredentialsTest, SavingAKnownNameLeavesTheConfigurationAlone) {
  write_config(Json{{"other", 1}});
  auto live = data_folder() / "live_creds.json";

  write_file(live, "{}");
  ASSERT_TRUE(save_skill_cred("SERPER_API_KEY", "s1", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(live));
  auto inode = config_inode();

  write_file(live, "{}");
  ASSERT_TRUE(save_skill_cred("SERPER_API_KEY", "s2", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(live));
  EXPECT_EQ(config_inode(), inode);  // not rewritten
  EXPECT_EQ(config()["other"], 1);
  EXPECT_EQ(store().peek("skill_cred_SERPER_API_KEY"), "s2");
}

TEST_F(SkillCredentialsTest, DeletingAGlobalNameRewritesTheListWithoutIt) {
  write_config(Json{{"skillCredKeys", {"A_KEY", 7, "NEVER_STORED", "A_KEY", "B_KEY"}}});
  ASSERT_TRUE(store().set("skill_cred_A_KEY", "a"));
  ASSERT_TRUE(delete_skill_cred("A_KEY", std::string("ignored")));
  ASSERT_TRUE(delete_skill_cred("NEVER_STORED", std::nullopt));
  EXPECT_FALSE(store().peek("skill_cred_A_KEY"));
  EXPECT_EQ(config()["skillCredKeys"], (Json{7, "B_KEY"}));

  // A key the store refuses to delete is still stored: reported, and still listed.
  ASSERT_TRUE(save_skill_cred("B_KEY", "b", std::nullopt));
  store().fail_account(Op::Remove, "skill_cred_B_KEY", "locked");
  EXPECT_EQ(delete_skill_cred("B_KEY", std::nullopt).error(), "Failed to delete credential: locked");
  EXPECT_EQ(credentials::list_skill_cred_keys(), std::vector<std::string>{"B_KEY"});
}

TEST_F(SkillCredentialsTest, KeysListThatIsNotAnArray) {
  write_config(Json{{"skillCredKeys", "ELEVENLABS_API_KEY"}});
  EXPECT_TRUE(credentials::list_skill_cred_keys().empty());
  EXPECT_EQ(credentials::skill_cred_keys_for_runtime_access(),
            (std::vector<std::string>{"ELEVENLABS_API_KEY", "AZURE_SPEECH_KEY", "AZURE_SPEECH_REGION"}));
  ASSERT_TRUE(save_skill_cred("X_KEY", "x", std::nullopt));
  EXPECT_EQ(config()["skillCredKeys"], (Json{"X_KEY"}));
}

TEST_F(SkillCredentialsTest, RuntimeAccessListAndTheServiceFilter) {
  write_config(Json{{"skillCredKeys", {"AZURE_SPEECH_KEY", "SERPER_API_KEY", 3}}});
  EXPECT_EQ(credentials::skill_cred_keys_for_runtime_access(),
            (std::vector<std::string>{"AZURE_SPEECH_KEY", "SERPER_API_KEY", "ELEVENLABS_API_KEY", "AZURE_SPEECH_REGION"}));

  struct Case {
    std::string name;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"SERPER_API_KEY", true},
                                         {"AZURE_SPEECH_REGION", true},
                                         {"GA4_PROPERTY_ID", true},  // business names need no listing
                                         {"UNLISTED_KEY", false},
                                         {"serper_api_key", false},
                                         {"", false},
                                         {std::string(128, 'A'), false},
                                         {"GA4_" + std::string(125, 'A'), false},
                                         {"GA4_" + std::string(124, 'A'), true},
                                         {"SERPER-API-KEY", false}}) {
    EXPECT_EQ(credentials::is_allowed_skill_credential_key(c.name), c.allowed) << c.name;
  }
  write_config(std::string("{not json"));
  EXPECT_TRUE(credentials::is_allowed_skill_credential_key("AZURE_SPEECH_REGION"));
  EXPECT_FALSE(credentials::is_allowed_skill_credential_key("SERPER_API_KEY"));
}

TEST_F(SkillCredentialsTest, ConfigurationThatDoesNotParseIsNeverReplaced) {
  std::string broken = "{\"pinHash\": \"$2b$12$keep-me\", \"providerKeys\": [\"openai\"], " + std::string(300, ' ');
  write_config(broken);
  auto saved = save_skill_cred("SERPER_API_KEY", "s", std::nullopt);
  EXPECT_FALSE(saved);
  auto deleted = delete_skill_cred("SERPER_API_KEY", std::nullopt);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(config_text(), broken);
  // Reads go on as if nothing were listed.
  EXPECT_TRUE(credentials::list_skill_cred_keys().empty());
  EXPECT_EQ(credentials::selected_credential_business(), "");
}

TEST_F(SkillCredentialsTest, NamesThatCannotBeVariablesOrWouldSteerAChildAreRefused) {
  write_config(Json{{"activeBusinessId", "biz-a"}});
  const std::string bad_name = "Invalid credential name: use 1 to 128 of the characters A-Z, a-z, 0-9, _ and -";
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NODE_OPTIONS", "The credential name NODE_OPTIONS is reserved for the system"},
      {"LD_PRELOAD", "The credential name LD_PRELOAD is reserved for the system"},
      {"PATH", "The credential name PATH is reserved for the system"},
      {"HOME", "The credential name HOME is reserved for the system"},
      {"KV_CREDENTIAL_IPC_TOKEN", "The credential name KV_CREDENTIAL_IPC_TOKEN is reserved for the system"},
      {"CDP_API_KEY_PRIVATE_KEY", "The credential name CDP_API_KEY_PRIVATE_KEY is reserved for the system"},
      {"BUNDLED_PYTHON", "The credential name BUNDLED_PYTHON is reserved for the system"},
      {"OPENAI_API_KEY", "The credential name OPENAI_API_KEY is reserved for the system"},
      {"HTTPS_PROXY", "The credential name HTTPS_PROXY is reserved for the system"},
      {"node_options", "The credential name node_options is reserved for the system"},
      {"http_proxy", "The credential name http_proxy is reserved for the system"},
      {"Ld_Preload", "The credential name Ld_Preload is reserved for the system"},
      {"", bad_name},
      {"A=B", bad_name},
      {"IMAP_EMAIL_my box", bad_name},
      {"IMAP_EMAIL_caf\xc3\xa9", bad_name},
      {std::string("A\0B", 3), "Invalid credential name: it holds a NUL byte"},
      {std::string(129, 'A'), bad_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save_skill_cred(c.name, "value", std::nullopt), Status(fail(c.error)));
  }
  EXPECT_TRUE(store().entries().empty());
  EXPECT_TRUE(credentials::list_skill_cred_keys().empty());
  // An e-mail account's settings carry its id: letters of either case,
  // digits, "-" and "_".
  for (auto fine : {"SERPER_API_KEY", "CPANEL_HOST", "TELEGRAM_BOT_TOKEN", "MY_NODE_TOKEN", "IMAP_EMAIL_work",
                    "IMAP_PASSWORD_Work-2", "SMTP_HOST_work", "SMTP_PORT_my_box"}) {
    EXPECT_TRUE(save_skill_cred(fine, "v", std::nullopt)) << fine;
    EXPECT_EQ(get_skill_cred(fine, std::nullopt), "v") << fine;
  }
  // A stored credential of such a name can still be deleted.
  ASSERT_TRUE(store().set("skill_cred_NODE_OPTIONS", "--require=/tmp/x.js"));
  write_config(Json{{"skillCredKeys", {"NODE_OPTIONS"}}});
  ASSERT_TRUE(delete_skill_cred("NODE_OPTIONS", std::nullopt));
  EXPECT_FALSE(store().peek("skill_cred_NODE_OPTIONS"));
}

TEST_F(SkillCredentialsTest, StoreFailures) {
  store().fail_next(Op::Set, 1, "no keyring");
  EXPECT_EQ(save_skill_cred("SERPER_API_KEY", "s", std::nullopt).error(), "Failed to save credential: no keyring");
  EXPECT_TRUE(credentials::list_skill_cred_keys().empty());
  store().fail_account(Op::Get, "skill_cred_SERPER_API_KEY");
  EXPECT_EQ(get_skill_cred("SERPER_API_KEY", std::nullopt), "");
}

}  // namespace
}  // namespace korv::test
