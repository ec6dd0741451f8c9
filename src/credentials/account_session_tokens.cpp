#include "credentials/account_session_tokens.hpp"

#include <mutex>

#include "core/caller_name.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "node/node_environment.hpp"
#include "platform/secrets/secret_store.hpp"

namespace korv::credentials {

namespace {

constexpr std::string_view kUnavailable = "Account credential storage unavailable";
constexpr std::string_view kCouldNotClear = "Could not clear saved account credential";

// ACCOUNT_REFRESH_LOCK: the marker and the token are read and changed together.
std::mutex refresh_mutex;

// Whether the marker is set; an unreadable marker is an error.
Result<bool> signed_out_marker() {
  auto marker = secrets::store().get(kSignedOutEntry);
  if (!marker) return fail(std::string(kUnavailable));
  return marker->has_value() && **marker == "1";
}

}  // namespace

Status save_refresh_token(const std::string& token, std::optional<bool> allow_sign_in) {
  if (token.empty()) return clear_refresh_token();
  bool explicit_sign_in = allow_sign_in.value_or(false);
  std::lock_guard lock(refresh_mutex);
  auto signed_out = signed_out_marker();
  if (!signed_out) return fail(signed_out.error());
  if (*signed_out && !explicit_sign_in) return fail("Sign in explicitly before saving a new account session");
  if (!secrets::store().set(kRefreshTokenEntry, token)) return fail("Could not save account refresh credential");
  if (explicit_sign_in && !secrets::store().remove(kSignedOutEntry)) return fail(std::string(kCouldNotClear));
  return {};
}

Status clear_refresh_token() {
  if (auto epoch = customer_account_boundary::lock(); !epoch) return fail(epoch.error());
  std::lock_guard lock(refresh_mutex);
  if (!secrets::store().set(kSignedOutEntry, "1")) return fail("Could not save local sign-out state");
  if (!secrets::store().remove(kRefreshTokenEntry)) return fail(std::string(kCouldNotClear));
  return {};
}

Result<AuthSessionStatus> get_auth_session_status() {
  std::lock_guard lock(refresh_mutex);
  auto signed_out = signed_out_marker();
  if (!signed_out) return fail(signed_out.error());
  return AuthSessionStatus{*signed_out};
}

std::string get_refresh_token() {
  std::lock_guard lock(refresh_mutex);
  auto signed_out = signed_out_marker();
  if (!signed_out || *signed_out) return "";
  auto token = secrets::store().get(kRefreshTokenEntry);
  if (!token || !token->has_value()) return "";
  return **token;
}

Status save_team_refresh_token(const std::string& token) {
  if (token.empty()) {
    // Deleting a missing entry succeeds; any other failure leaves the token
    // stored, so it is reported rather than answered as success.
    if (auto removed = secrets::store().remove(kTeamRefreshTokenEntry); !removed) {
      return fail("Failed to delete team refresh token: {}", removed.error());
    }
    return {};
  }
  // The token reaches Node children's environment, which cannot carry a NUL.
  if (auto checked = names::check_no_nul("team refresh token", token); !checked) return checked;
  if (auto checked = node::env::check_secret_size("The team refresh token", token); !checked) return checked;
  if (auto stored = secrets::store().set(kTeamRefreshTokenEntry, token); !stored) {
    return fail("Failed to save team refresh token: {}", stored.error());
  }
  return {};
}

std::string get_team_refresh_token() {
  auto token = secrets::store().get(kTeamRefreshTokenEntry);
  if (!token || !token->has_value()) return "";
  return **token;
}

}  // namespace korv::credentials
