/*
 * Checks how the account's refresh token and the signed-out marker work together in an in-memory
 * secret store. Signing out sets the marker and removes the token; while the marker is there, a
 * save goes through only with allowSignIn true, which also lifts the marker. The Team token has an
 * entry of its own that the marker does not touch. Failures are injected for one operation on one
 * entry, to show which error each step reports and that reading a token gives an empty string
 * instead of an error.
 */
#include <gtest/gtest.h>

#include "credentials/account_session_tokens.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials_fixture.hpp"

namespace korv::test {
namespace {

namespace boundary = credentials::customer_account_boundary;
using credentials::kRefreshTokenEntry;
using credentials::kSignedOutEntry;
using credentials::kTeamRefreshTokenEntry;
using Op = secrets::MemorySecretStore::Op;

using SessionTokensTest = CredentialsTest;

TEST_F(SessionTokensTest, SignOutBlocksBackgroundRefreshUntilAnExplicitSignIn) {
  verify(kAccountA);
  // With no marker stored, a save needs no explicit permission.
  ASSERT_TRUE(credentials::save_refresh_token("rt-1", std::nullopt));
  EXPECT_EQ(credentials::get_refresh_token(), "rt-1");
  EXPECT_FALSE(credentials::get_auth_session_status()->signed_out);

  // An empty token is a sign-out, whatever allowSignIn says.
  ASSERT_TRUE(credentials::save_refresh_token("", true));
  EXPECT_EQ(store().peek(kSignedOutEntry), "1");
  EXPECT_FALSE(store().peek(kRefreshTokenEntry));
  EXPECT_EQ(boundary::current_id().error(), std::string(boundary::kDenied));
  EXPECT_TRUE(credentials::get_auth_session_status()->signed_out);
  EXPECT_EQ(credentials::get_refresh_token(), "");

  // Left out and false mean the same here: a refresh in the background, which must not undo the
  // sign-out.
  for (std::optional<bool> allow : {std::optional<bool>{}, std::optional<bool>{false}}) {
    EXPECT_EQ(credentials::save_refresh_token("rt-background", allow).error(),
              "Sign in explicitly before saving a new account session");
  }
  // The refused saves must not have written their token before failing.
  EXPECT_FALSE(store().peek(kRefreshTokenEntry));

  ASSERT_TRUE(credentials::save_refresh_token("rt-2", true));
  EXPECT_FALSE(store().peek(kSignedOutEntry));
  EXPECT_EQ(credentials::get_refresh_token(), "rt-2");
  EXPECT_FALSE(credentials::get_auth_session_status()->signed_out);
}

TEST_F(SessionTokensTest, OnlyExactlyOneCountsAsSignedOut) {
  // "11" and "1 " would pass a prefix or trimmed comparison, "true" a looser reading of the
  // marker; none of them may block a save.
  for (const char* marker : {"11", "1 ", "0", "true", ""}) {
    ASSERT_TRUE(store().set(kSignedOutEntry, marker));
    EXPECT_FALSE(credentials::get_auth_session_status()->signed_out) << marker;
    EXPECT_TRUE(credentials::save_refresh_token("rt", std::nullopt)) << marker;
  }
}

TEST_F(SessionTokensTest, StoreFailures) {
  ASSERT_TRUE(credentials::clear_refresh_token());  // nothing stored: still fine

  store().fail_account(Op::Get, std::string(kSignedOutEntry));
  EXPECT_EQ(credentials::get_auth_session_status().error(), "Account credential storage unavailable");
  // Even an explicit sign-in fails when the marker cannot be read.
  EXPECT_EQ(credentials::save_refresh_token("rt", true).error(), "Account credential storage unavailable");
  EXPECT_EQ(credentials::get_refresh_token(), "");  // never an error
  // Cleared after each block, so that the next one meets its own failure alone.
  store().clear_failures();

  store().fail_account(Op::Set, std::string(kSignedOutEntry));
  EXPECT_EQ(credentials::clear_refresh_token().error(), "Could not save local sign-out state");
  store().clear_failures();

  // No token is stored at this point, yet the failure is reported: the removal is tried
  // regardless.
  store().fail_account(Op::Remove, std::string(kRefreshTokenEntry));
  EXPECT_EQ(credentials::clear_refresh_token().error(), "Could not clear saved account credential");
  store().clear_failures();

  store().fail_account(Op::Set, std::string(kRefreshTokenEntry));
  // Allowed explicitly, because the earlier clears may have left the marker set; the save then
  // gets as far as writing the token, which is the step meant to fail.
  EXPECT_EQ(credentials::save_refresh_token("rt", true).error(), "Could not save account refresh credential");
}

TEST_F(SessionTokensTest, TeamTokenIsIndependentOfTheSessionMarker) {
  EXPECT_EQ(credentials::get_team_refresh_token(), "");
  ASSERT_TRUE(credentials::save_team_refresh_token("team-rt"));
  // Signs the account out, which must leave the Team token readable.
  ASSERT_TRUE(credentials::clear_refresh_token());
  EXPECT_EQ(credentials::get_team_refresh_token(), "team-rt");

  // An empty Team token deletes the entry, as it does for the account's token, but sets no marker
  // here.
  ASSERT_TRUE(credentials::save_team_refresh_token(""));
  EXPECT_FALSE(store().peek(kTeamRefreshTokenEntry));
  ASSERT_TRUE(credentials::save_team_refresh_token(""));  // deleting a missing entry

  // The store's own text, "locked", has to come through at the end of the message.
  store().fail_account(Op::Set, std::string(kTeamRefreshTokenEntry), "locked");
  EXPECT_EQ(credentials::save_team_refresh_token("x").error(), "Failed to save team refresh token: locked");
  store().fail_account(Op::Get, std::string(kTeamRefreshTokenEntry));
  EXPECT_EQ(credentials::get_team_refresh_token(), "");

  // A token the store could not delete is still there: not a success.
  store().clear_failures();
  ASSERT_TRUE(credentials::save_team_refresh_token("team-rt"));
  store().fail_account(Op::Remove, std::string(kTeamRefreshTokenEntry), "locked");
  EXPECT_EQ(credentials::save_team_refresh_token("").error(), "Failed to delete team refresh token: locked");
}

}  // namespace
}  // namespace korv::test
