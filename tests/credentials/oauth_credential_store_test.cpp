/*
 * Exercises how a provider's OAuth credential text is cut into secret-store entries, read back,
 * replaced and deleted, and how a connection id follows changes to it. Most tests enter an account
 * scope in the fixture, save text through it, then check both the raw store entries and the
 * snapshot read back from them. The provider list in the configuration is checked alongside, since
 * a save or delete has to keep it in step with the secrets. Failures are injected into the store
 * to show that a refused operation leaves the earlier entries whole. The last two tests need no
 * stored credentials: they cover short-lived staged files and the validity rules for ChatGPT
 * credentials.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/ranges.h>

#include "core/utf8_text.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials/oauth_credential_chunks.hpp"
#include "credentials/oauth_credential_store.hpp"
#include "credentials/oauth_provider_commands.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "support/keyring.hpp"
#include "credentials_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace boundary = credentials::customer_account_boundary;
using credentials::OAuthSnapshot;
using Op = secrets::MemorySecretStore::Op;

// Account and access token vary separately, so a test can renew the token without changing the
// provider account, or change the account alone.
std::string codex_credentials(const std::string& account = "acct-1", const std::string& access = "at") {
  return json::dump(Json{{"access", access}, {"refresh", "rt"}, {"accountId", account}, {"expires", 1.7e12}});
}

// Holds one account scope open for the length of each test. The helpers run their calls inside the
// current account, so they depend on that scope.
class OAuthStoreTest : public CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    // The account is verified before the boundary is entered; the test that switches accounts
    // repeats the same order.
    verify(kAccountA);
    auto scope = boundary::enter();
    ASSERT_TRUE(scope);
    scope_.emplace(std::move(*scope));
  }
  void TearDown() override {
    // The scope ends before the base fixture is torn down, because it was entered on top of that
    // fixture's state.
    scope_.reset();
    CredentialsTest::TearDown();
  }
  // A failed read is recorded as a test failure and yields an empty snapshot, so the calling test
  // runs on and may report further mismatches.
  OAuthSnapshot snapshot(const std::string& provider) {
    auto s = boundary::with_current_account([&] { return credentials::oauth_snapshot(provider); });
    EXPECT_TRUE(s) << s.error();
    return s.value_or(OAuthSnapshot{});
  }
  // The assertion returns from this helper only. After a failed save the calling test still
  // continues, with the failure recorded.
  void save(const std::string& provider, const std::string& text) {
    auto saved = boundary::with_current_account_status(
        [&] { return credentials::save_oauth_credentials_internal(provider, text); });
    ASSERT_TRUE(saved) << saved.error();
  }
  // The provider's entries in the store: their names and values.
  std::map<std::string, std::string> entries_of(const std::string& provider) {
    std::map<std::string, std::string> found;
    for (const auto& [name, value] : store().entries()) {
      // This is a plain prefix match, so it would also pick up a provider whose name merely begins
      // with this one, such as "anthropic_eu" for "anthropic".
      if (name.starts_with("oauth_credentials_" + provider)) found[name] = value;
    }
    return found;
  }
  // Byte sizes of the pieces, the base entry's first.
  std::vector<std::size_t> piece_sizes(const std::string& provider) {
    std::vector<std::size_t> sizes;
    for (const auto& [name, value] : entries_of(provider)) {
      std::size_t text = value.size();
      if (name == "oauth_credentials_" + provider) {
        // The base entry opens with a header line that is not credential text. With the newline at
        // offset 40, 41 bytes are taken off. Without a newline, find gives npos, npos + 1 wraps to
        // 0 and the whole value counts.
        text -= value.find('\n') + 1;
        sizes.insert(sizes.begin(), text);
      } else {
        sizes.push_back(text);
      }
    }
    return sizes;
  }

  std::optional<boundary::Scope> scope_;
};

TEST_F(OAuthStoreTest, TextIsCutIntoPiecesAndReadBack) {
  std::string text(2500, 'x');
  save("anthropic", text);
  EXPECT_EQ(piece_sizes("anthropic"), (std::vector<std::size_t>{1200, 1200, 100}));
  EXPECT_EQ(snapshot("anthropic").credentials, text);
  EXPECT_EQ(config()["oauthProviders"], (Json{"anthropic"}));

  // The shorter text fits in the base entry alone, so the two continuations of the earlier save
  // have to disappear, not just go unread.
  save("anthropic", std::string(500, 'y'));
  EXPECT_EQ(piece_sizes("anthropic"), (std::vector<std::size_t>{500}));
  EXPECT_EQ(entries_of("anthropic").size(), 1u);
  EXPECT_EQ(snapshot("anthropic").credentials, std::string(500, 'y'));
}

TEST_F(OAuthStoreTest, PieceBoundariesNeverSplitACharacter) {
  // A two-byte and a four-byte character straddle the 1200-byte marks.
  std::string text = std::string(1199, 'a') + "\xC3\xA9" + std::string(1197, 'b') + "\xF0\x9F\x98\x80" + "tail";
  // The two-byte character starts at byte 1199 and would end at 1201, so the first piece stops at
  // 1199. The second holds that character and 1197 letters, again 1199 bytes, as the four-byte
  // character would bring it to 1203. The last 8 bytes form the third piece.
  auto pieces = credentials::split_credential_pieces(text, 1200);
  std::string joined;
  for (auto piece : pieces) {
    EXPECT_LE(piece.size(), 1200u);
    EXPECT_TRUE(utf8::is_valid_utf8(piece));
    joined += piece;
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(pieces.front().size(), 1199u);
  save("anthropic", text);
  EXPECT_EQ(snapshot("anthropic").credentials, text);
}

TEST_F(OAuthStoreTest, OlderLayoutIsStillRead) {
  // In this layout the base entry has no header line and continuations are numbered from 1.
  // Reading stops at the first missing number, so with 2 absent, entry 3 is ignored.
  ASSERT_TRUE(store().set("oauth_credentials_google", "abc"));
  ASSERT_TRUE(store().set("oauth_credentials_google_1", "def"));
  ASSERT_TRUE(store().set("oauth_credentials_google_3", "never reached"));
  EXPECT_EQ(snapshot("google").credentials, "abcdef");

  // Now the gap is at 1, so entry 2 is not joined on even though it exists.
  ASSERT_TRUE(store().remove("oauth_credentials_google_1"));
  ASSERT_TRUE(store().set("oauth_credentials_google_2", "skipped"));
  EXPECT_EQ(snapshot("google").credentials, "abc");

  // Saving over it removes the old continuations too.
  ASSERT_TRUE(store().set("oauth_credentials_google_1", "def"));
  // Entries 1, 2 and 3 are all present here, including those a reader would never reach, and the
  // save must clear each of them.
  save("google", "{}");
  EXPECT_EQ(entries_of("google").size(), 1u);
  EXPECT_EQ(snapshot("google").credentials, "{}");
}

// Passes everything to the test's store, but fails the n-th write.
class FailNthWrite : public secrets::SecretStore {
 public:
  // The wrapped store is held by reference and must outlive this object. Counting starts at one,
  // so n = 1 fails the very first write.
  FailNthWrite(secrets::SecretStore& inner, int n) : inner_(inner), n_(n) {}
  Result<std::optional<std::string>> get_entry(std::string_view a) override { return inner_.get(a); }
  Status set_entry(std::string_view a, std::string_view v) override {
    // Only writes are counted, and just the n-th fails. Reads and removals pass through, so a save
    // can still clean up after the failure.
    if (++writes_ == n_) return fail("keyring hiccup");
    return inner_.set(a, v);
  }
  Status remove_entry(std::string_view a) override { return inner_.remove(a); }

 private:
  secrets::SecretStore& inner_;
  int n_;
  int writes_ = 0;
};

TEST_F(OAuthStoreTest, SaveThatFailsHalfWayKeepsTheOldCredentials) {
  std::string old_text = std::string(3000, 'o');
  save("anthropic", old_text);
  auto before = entries_of("anthropic");
  // 4000 bytes make pieces of 1200, 1200, 1200 and 400, the first of which goes into the base
  // entry.
  std::string new_text(4000, 'n');  // three continuation pieces, then the base entry

  struct Case {
    int failing_write;
    std::string error;
  };
  // The continuations are written first and the base entry last, so the old base keeps naming the
  // old pieces until everything else is stored. Case 4 is the hardest: all three new continuations
  // exist by then and must be removed again.
  for (const Case& c : {Case{1, "Failed to save OAuth credential chunk 1: keyring hiccup"},
                        Case{2, "Failed to save OAuth credential chunk 2: keyring hiccup"},
                        Case{3, "Failed to save OAuth credential chunk 3: keyring hiccup"},
                        Case{4, "Failed to save OAuth credentials: keyring hiccup"}}) {
    {
      // The inner block limits the failing store to the save, so the checks below it read through
      // the fixture's own store.
      secrets::ScopedSecretStore flaky(std::make_shared<FailNthWrite>(store(), c.failing_write));
      auto saved = boundary::with_current_account_status(
          [&] { return credentials::save_oauth_credentials_internal("anthropic", new_text); });
      ASSERT_FALSE(saved) << c.failing_write;
      EXPECT_EQ(saved.error(), c.error);
    }
    EXPECT_EQ(snapshot("anthropic").credentials, old_text) << c.failing_write;
    EXPECT_EQ(entries_of("anthropic"), before) << c.failing_write;  // no stray new pieces
  }
  save("anthropic", new_text);
  EXPECT_EQ(snapshot("anthropic").credentials, new_text);
}

TEST_F(OAuthStoreTest, AnUnreadableBaseEntryRefusesSaveAndDeleteAndLosesNoPiece) {
  save("anthropic", std::string(3000, 'o'));  // the base entry and two pieces
  const auto before = entries_of("anthropic");
  ASSERT_EQ(before.size(), 3u);
  struct Case {
    const char* what;
    std::function<Status()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"save",
       [] {
         return boundary::with_current_account_status(
             [] { return credentials::save_oauth_credentials_internal("anthropic", std::string(3000, 'n')); });
       },
       "Failed to save OAuth credentials: injected secret store failure"},
      {"delete", [] { return credentials::delete_oauth_provider("anthropic"); },
       "Failed to delete OAuth credentials: injected secret store failure"},
  };
  for (const auto& c : cases) {
    // The failed read hides which pieces the current credentials use. Going on would risk
    // orphaning or removing pieces blindly, so both operations must stop before changing anything.
    store().fail_next(Op::Get, 1);
    EXPECT_EQ(c.run(), Status(fail(c.error))) << c.what;
    EXPECT_EQ(entries_of("anthropic"), before) << c.what;
  }
  EXPECT_EQ(snapshot("anthropic").credentials, std::string(3000, 'o'));
}

TEST_F(OAuthStoreTest, PiecesNoLayoutNamesGoWithTheNextSaveAndWithDelete) {
  // Left by saves that could not read the layout, and by the older form.
  const std::vector<std::string> strays = {"oauth_credentials_anthropic_0123456789abcdef_1",
                                           "oauth_credentials_anthropic_0123456789abcdef_2",
                                           "oauth_credentials_anthropic_7"};
  // Another provider's entries that share the first letters.
  const std::map<std::string, std::string> other = {{"oauth_credentials_anthropic_eu", "{}"},
                                                    {"oauth_credentials_anthropic_eu_1", "x"}};
  // Called twice, because the save in between is expected to have removed the strays. Setting the
  // other provider's entries again just rewrites the same values.
  auto plant = [&] {
    for (const auto& name : strays) ASSERT_TRUE(store().set(name, std::string(1200, 's')));
    for (const auto& [name, value] : other) ASSERT_TRUE(store().set(name, value));
  };
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& [name, value] : store().entries()) {
      // The prefix also matches the "anthropic_eu" entries, so they are filtered out by exact
      // name.
      if (name.starts_with("oauth_credentials_anthropic") && !other.contains(name)) names.push_back(name);
    }
    return names;
  };
  save("anthropic", std::string(3000, 'o'));
  plant();
  save("anthropic", std::string(2000, 'n'));
  // 2000 bytes need a base entry of 1200 and one continuation of 800. The three strays and both
  // continuations of the first save must be gone.
  EXPECT_EQ(left().size(), 2u) << fmt::format("{}", fmt::join(left(), ", "));
  EXPECT_EQ(snapshot("anthropic").credentials, std::string(2000, 'n'));

  plant();
  ASSERT_TRUE(credentials::delete_oauth_provider("anthropic"));
  EXPECT_EQ(left(), std::vector<std::string>{});
  // The suffix "eu" is neither a number nor sixteen hex digits followed by a number, so cleanup
  // must not take these entries for pieces of "anthropic".
  for (const auto& [name, value] : other) EXPECT_EQ(store().peek(name), value) << name;
}

TEST_F(OAuthStoreTest, DeleteRemovesEveryPieceFromTheRealKeyring) {
  KORV_REQUIRE_REAL_KEYRING();
  // The random part keeps this run's entries apart from those of other runs in the same keyring.
  auto keyring = std::make_shared<secrets::LibsecretStore>("korvane-test-" + files::random_name_part());
  secrets::ScopedSecretStore real(keyring);
  save("anthropic", std::string(3000, 'o'));
  ASSERT_TRUE(keyring->set("oauth_credentials_anthropic_0123456789abcdef_1", "stray"));
  auto stored = keyring->accounts_with_prefix("oauth_credentials_anthropic");
  ASSERT_TRUE(stored) << stored.error();
  // 3000 bytes give a base entry and two continuations; the planted stray is the fourth.
  EXPECT_EQ(stored->size(), 4u);
  ASSERT_TRUE(credentials::delete_oauth_provider("anthropic"));
  EXPECT_EQ(keyring->accounts_with_prefix("oauth_credentials_anthropic"),
            Result<std::vector<std::string>>(std::vector<std::string>{}));
}

TEST_F(OAuthStoreTest, TextLongerThanTheReadablePiecesIsRefused) {
  save("anthropic", "{\"old\":1}");
  // Single-byte characters fill each piece completely, so this text is exactly at the limit. One
  // byte more must be refused with the old text kept, while the exact length must be accepted.
  std::string max(credentials::kMaxCredentialPieces * credentials::kCredentialPieceBytes, 'm');
  auto too_long = boundary::with_current_account_status(
      [&] { return credentials::save_oauth_credentials_internal("anthropic", max + "!"); });
  EXPECT_FALSE(too_long);
  EXPECT_EQ(snapshot("anthropic").credentials, "{\"old\":1}");
  save("anthropic", max);
  EXPECT_EQ(snapshot("anthropic").credentials, max);
}

TEST_F(OAuthStoreTest, ConnectionIdFollowsRevisionTeamAccountAndProviderAccount) {
  save("openai-codex", codex_credentials("acct-1", "at-1"));
  auto first = snapshot("openai-codex").connection_id;
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(snapshot("openai-codex").connection_id, first);

  // A token refresh of the same provider account keeps it.
  auto current = snapshot("openai-codex");
  // The snapshot is the expected current state for the commit. The last argument asks for a new
  // revision; false keeps the present one.
  auto refreshed = boundary::with_current_account([&] {
    return credentials::oauth_commit_if_current("openai-codex", current, codex_credentials("acct-1", "at-2"), false);
  });
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(*refreshed, first);

  // Another provider account, a new revision, a restart: each changes it.
  current = snapshot("openai-codex");
  auto other_account = boundary::with_current_account([&] {
    return credentials::oauth_commit_if_current("openai-codex", current, codex_credentials("acct-2"), false);
  });
  ASSERT_TRUE(other_account);
  EXPECT_NE(*other_account, first);
  current = snapshot("openai-codex");
  // The text is committed unchanged, so the new revision alone accounts for the different id.
  auto new_revision = boundary::with_current_account([&] {
    return credentials::oauth_commit_if_current("openai-codex", current, current.credentials, true);
  });
  ASSERT_TRUE(new_revision);
  EXPECT_NE(*new_revision, *other_account);
  credentials::oauth_testing::reset();
  EXPECT_NE(snapshot("openai-codex").connection_id, *new_revision);

  // Another Team account (a new scope in its epoch).
  auto before_team_change = snapshot("openai-codex").connection_id;
  // The old scope is released before the second account is verified and a new scope entered. The
  // stored credentials stay the same throughout.
  scope_.reset();
  verify(kAccountB);
  auto scope = boundary::enter();
  ASSERT_TRUE(scope);
  EXPECT_NE(snapshot("openai-codex").connection_id, before_team_change);
}

TEST_F(OAuthStoreTest, CommitRefusesAStaleSnapshotAndSkipsAnUnchangedText) {
  save("anthropic", "{\"v\":1}");
  auto current = snapshot("anthropic");
  auto stale = current;
  // Only the text differs and the connection id still matches, so the refusal shows that the
  // commit compares the credentials too.
  stale.credentials = "{\"v\":2}";
  auto calls = store().calls().size();
  auto refused = boundary::with_current_account(
      [&] { return credentials::oauth_commit_if_current("anthropic", stale, "{\"v\":3}", false); });
  EXPECT_EQ(refused.error(), std::string(credentials::kConnectionChanged));
  EXPECT_EQ(snapshot("anthropic").credentials, "{\"v\":1}");

  auto config_before = config_text();
  // Marks the end of the call log so that the loop below looks only at what the unchanged commit
  // did. Reads are allowed; a write or removal would fail the test.
  calls = store().calls().size();
  auto unchanged = boundary::with_current_account(
      [&] { return credentials::oauth_commit_if_current("anthropic", current, current.credentials, false); });
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, current.connection_id);
  for (std::size_t i = calls; i < store().calls().size(); ++i) {
    EXPECT_TRUE(store().calls()[i].starts_with("get:")) << store().calls()[i];
  }
  EXPECT_EQ(config_text(), config_before);
}

// A token renewed while a Node child's environment is built runs inside a
// command that only reads the secret store and the configuration: the
// renewal passes their doors as a read; a new revision does not.
TEST_F(OAuthStoreTest, ARenewalOrdersAsAReadAndANewRevisionAsAChange) {
  save("openai-codex", codex_credentials("acct-1", "at-1"));
  // Checking is switched on after the initial save, which runs outside any command scope, and off
  // again at the end so it does not carry over to later tests.
  store_door::set_checking_for_tests(true);
  const Touches reads_only{Store::Secrets | Store::Config, {}, true};
  auto commit = [&](bool new_revision) {
    store_door::CallScope scope("list_projects", reads_only);
    auto current = snapshot("openai-codex");
    return boundary::with_current_account([&] {
      return credentials::oauth_commit_if_current("openai-codex", current, codex_credentials("acct-1", "at-2"),
                                                  new_revision);
    });
  };
  EXPECT_TRUE(commit(false));
  // The death test runs the commit in a child process, so the abort does not end this one. The
  // pattern accepts either store, whichever door is reached first.
  EXPECT_DEATH(commit(true), "list_projects changes (secrets|config), which its registration does not name");
  store_door::set_checking_for_tests(false);
}

TEST_F(OAuthStoreTest, DeletingTracksTheListAndReportsAStoreThatKeepsTheSecret) {
  // The number 3 is not a provider name. It has to survive each update of the list untouched.
  write_config(Json{{"oauthProviders", {"anthropic", 3}}});
  save("google", "");  // nothing stored: still fine, and the list is written
  EXPECT_EQ(config()["oauthProviders"], (Json{"anthropic", 3}));

  save("anthropic", std::string(1500, 'a'));
  // Saving empty text means deleting. With the base entry's removal refused, the secret is still
  // there, so the list must go on naming the provider.
  store().fail_account(Op::Remove, "oauth_credentials_anthropic", "locked");
  auto kept = boundary::with_current_account_status(
      [&] { return credentials::save_oauth_credentials_internal("anthropic", ""); });
  EXPECT_EQ(kept.error(), "Failed to delete OAuth credentials: locked");
  EXPECT_EQ(config()["oauthProviders"], (Json{"anthropic", 3}));
  store().clear_failures();
  save("anthropic", "");
  EXPECT_TRUE(entries_of("anthropic").empty());
  EXPECT_EQ(config()["oauthProviders"], (Json{3}));
}

TEST_F(OAuthStoreTest, ConfigurationThatDoesNotParseIsNeverReplaced) {
  // Neither the array nor the object is closed, so parsing fails. The save must report that, and
  // the file must stay the same byte for byte, trailing spaces included.
  std::string broken = "{\"oauthProviders\": [\"anthropic\"" + std::string(300, ' ');
  write_config(broken);
  auto saved = boundary::with_current_account_status(
      [&] { return credentials::save_oauth_credentials_internal("anthropic", "{}"); });
  EXPECT_FALSE(saved);
  EXPECT_EQ(config_text(), broken);
}

TEST_F(OAuthStoreTest, StagedFilesArePrivateDistinctAndShortLived) {
  std::filesystem::path first_path;
  {
    // Both files are alive at once, which is what makes the comparison of their paths meaningful.
    auto a = credentials::stage_oauth_credentials("{\"secret\":1}");
    auto b = credentials::stage_oauth_credentials("{\"secret\":2}");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    // The argument carries the file's path, so the secret itself does not appear in it.
    EXPECT_EQ(a->argument(), "@kvmsg:" + a->path().string());
    EXPECT_TRUE(a->path().filename().string().starts_with("korv-oauth-"));
    EXPECT_EQ(read_file(a->path()), "{\"secret\":1}");
    struct stat st{};
    ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The path is copied out because the staged object, and with it the file, is gone once the
    // block ends.
    first_path = a->path();
  }
  EXPECT_FALSE(std::filesystem::exists(first_path));
}

TEST(ChatgptCredentials, Validity) {
  struct Case {
    const char* what;
    Json value;
    bool valid;
  };
  Json good = {{"access", "a"}, {"refresh", "r"}, {"accountId", "id"}, {"expires", 1}};
  // Both helpers change a copy, so each case departs from the complete value in one field only.
  auto with = [&](const char* key, Json v) {
    Json copy = good;
    copy[key] = std::move(v);
    return copy;
  };
  auto without = [&](const char* key) {
    Json copy = good;
    copy.erase(key);
    return copy;
  };
  // An expiry must be a number above zero: 1.5 passes, 0 and -3 do not, nor does the text "5". The
  // no-break space is two bytes in UTF-8 and must count as blank, which a check for ASCII spaces
  // alone would miss.
  for (const auto& c : std::vector<Case>{{"complete", good, true},
                                         {"fractional expiry", with("expires", 1.5), true},
                                         {"expiry zero", with("expires", 0), false},
                                         {"expiry negative", with("expires", -3), false},
                                         {"expiry text", with("expires", "5"), false},
                                         {"blank refresh", with("refresh", "   "), false},
                                         {"no-break space refresh", with("refresh", "\xC2\xA0"), false},
                                         {"refresh number", with("refresh", 5), false},
                                         {"no refresh", without("refresh"), false},
                                         {"no account", without("accountId"), false},
                                         {"not an object", Json::array(), false}}) {
    EXPECT_EQ(credentials::chatgpt_credentials_valid(c.value), c.valid) << c.what;
  }
}

}  // namespace
}  // namespace korv::test
