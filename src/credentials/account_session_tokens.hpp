#pragma once
// Refresh tokens of the account session and of the Team account, kept in the
// OS secret store, and the explicit sign-out marker that stops a background
// session refresh from bringing a signed-out session back.
#include <optional>
#include <string>

#include "core/result.hpp"

namespace korv::credentials {

// Secret-store entries (service "korvane").
inline constexpr std::string_view kRefreshTokenEntry = "supabase_refresh_token";
inline constexpr std::string_view kSignedOutEntry = "supabase_signed_out";
inline constexpr std::string_view kTeamRefreshTokenEntry = "team_supabase_refresh_token";

// An empty token signs out; after a sign-out only allow_sign_in stores again.
Status save_refresh_token(const std::string& token, std::optional<bool> allow_sign_in);
// Sign-out: clears the verified Team account, sets the marker, deletes the token.
Status clear_refresh_token();
// {signedOut: bool}
struct AuthSessionStatus {
  bool signed_out = false;
};
Result<AuthSessionStatus> get_auth_session_status();
// The stored token, or "" (signed out, missing, store unavailable).
std::string get_refresh_token();

// An empty token deletes the entry; one past node::env::kMaxSecretBytes, or
// holding a NUL byte ("Invalid team refresh token: it holds a NUL byte"), is
// refused.
Status save_team_refresh_token(const std::string& token);
// The Team refresh token given to Node children, or "".
std::string get_team_refresh_token();

}  // namespace korv::credentials
