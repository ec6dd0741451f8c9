#pragma once
// Team sign-in verification against the hosted sign-in service, and the
// `workspace_customer_account_sync` command that signs in or out.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "credentials/customer_account_boundary.hpp"

namespace korv::credentials {

// Where the hosted sign-in service lives: a setting of the installation, not
// of the user. Read from "team-sign-in.json" in the resource folder
// ({"origin": "https://...", "publishableKey": "..."}) unless set in-process.
struct SignInService {
  std::string origin;           // https://host[:port], no trailing slash needed
  std::string publishable_key;  // sent as the `apikey` header
};

// The configured service, or nullopt when the installation has none (or an
// unusable one: a non-HTTPS origin, a key that is not 46 letters, digits
// and underscores).
std::optional<SignInService> sign_in_service();
// Overrides the installation's file for the rest of the process (tests, and
// builds that carry the values in the program); nullopt clears the override.
void set_sign_in_service(std::optional<SignInService> service);

// Asks the hosted service whose token this is and commits the pending
// verification when it is the same account. Blocks for the request.
Result<customer_account_boundary::SyncAnswer> synchronize(const customer_account_boundary::PendingVerification& pending,
                                                          std::string_view token);

// Absent token: sign-out. Otherwise local checks, the hosted check, commit.
Result<customer_account_boundary::SyncAnswer> workspace_customer_account_sync(std::optional<std::string> access_token);

}  // namespace korv::credentials
