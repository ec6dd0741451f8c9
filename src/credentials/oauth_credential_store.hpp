#pragma once
// OAuth credentials of AI providers connected through the user's own account
// at the provider. They belong to the verified Team account: every read and
// write runs inside a scope through customer_account_boundary's
// with_current_account, and a change commits only when the connection is
// still the one the operation started from (oauth_commit_if_current).
//
// The credentials text is kept in the OS secret store in pieces of at most
// 1200 bytes (the store's entries stay small): the base entry
// "oauth_credentials_{provider}" names the current set of pieces and holds
// the first; a save writes the new pieces first and switches the base entry
// last, so a save that fails half-way leaves the old credentials readable.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::credentials {

inline constexpr std::string_view kConnectionChanged =
    "Account connection changed. Reconnect and verify the selected model again.";
inline constexpr std::string_view kConnectionUnavailable = "Account connection is unavailable";
inline constexpr std::string_view kSecureVerificationUnavailable = "Secure account verification is unavailable";

// At most this many pieces of 1200 bytes are stored (and read back).
inline constexpr std::size_t kMaxCredentialPieces = 100;
inline constexpr std::size_t kCredentialPieceBytes = 1200;

struct OAuthSnapshot {
  std::string credentials;    // "" when the provider has none
  std::string connection_id;  // 64 lower-case hex digits
  bool operator==(const OAuthSnapshot&) const = default;
};

// "korvane:{provider}"
std::string oauth_state_key(std::string_view provider);
// 32 random bytes as 64 lower-case hex digits.
Result<std::string> oauth_revision();

// Run these through with_current_account, inside a scope.
Result<OAuthSnapshot> oauth_snapshot(std::string_view provider);
// Stores `text` (with a new revision when asked) only when the stored state
// still equals `expected`; answers the connection id afterwards.
Result<std::string> oauth_commit_if_current(std::string_view provider, const OAuthSnapshot& expected,
                                            std::string_view text, bool new_revision);
// Sets a new revision and stores `text`; an empty text deletes everything of
// the provider.
Status save_oauth_credentials_internal(std::string_view provider, std::string_view text);

// Refuses a text longer than the pieces the reader reads back.
Status check_storable_credentials(std::string_view text);

// Credentials handed to the Node program in a private file, deleted when the
// value goes.
class OAuthStagedCredentials {
 public:
  OAuthStagedCredentials(OAuthStagedCredentials&& other) noexcept;
  OAuthStagedCredentials& operator=(OAuthStagedCredentials&&) = delete;
  OAuthStagedCredentials(const OAuthStagedCredentials&) = delete;
  ~OAuthStagedCredentials();
  // "@kvmsg:" and the file's path: one argument of a Node call.
  const std::string& argument() const { return argument_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<OAuthStagedCredentials> stage_oauth_credentials(std::string_view text);
  OAuthStagedCredentials(std::string argument, std::filesystem::path path)
      : argument_(std::move(argument)), path_(std::move(path)) {}
  std::string argument_;
  std::filesystem::path path_;
};

// A new 0600 file "korv-oauth-{pid}-{ms}-{n}.json" in the temporary folder
// holding the text, or "Failed to stage account credentials".
Result<OAuthStagedCredentials> stage_oauth_credentials(std::string_view text);

// The process that staged a file of this name ("korv-oauth-{pid}-{ms}-{n}.json");
// nothing for any other name.
std::optional<pid_t> staged_credentials_owner(std::string_view file_name);

// ChatGPT credentials: non-blank `access`, `refresh` and `accountId`, and an
// `expires` number above zero.
bool chatgpt_credentials_valid(const Json& value);

// API keys derived from OAuth accounts. An empty key records a failed
// derivation.
void cache_oauth_api_key_result(std::string_view provider, std::string key, std::uint64_t ttl_ms);
// The cached key while it is valid (possibly empty); nullopt on a miss.
std::optional<std::string> cached_oauth_api_key(std::string_view provider);

namespace oauth_testing {
// Replaces the cache's millisecond clock (null restores the system clock).
void set_cache_clock(std::function<std::uint64_t()> now_ms);
// Forgets every revision and cached key (a program restart).
void reset();
}  // namespace oauth_testing

}  // namespace korv::credentials
