#pragma once
// Team invitations by e-mail from the user's own mail accounts (Email Setup),
// sent by a short-lived child of the bundled Python runtime.
//
// An account's address and password are skill credentials; the password
// leaves the secret store only inside the JSON written to the e-mail child's
// standard input: never on a command line, in an environment, a file or a
// log, and never back to the frontend. The host keeps the invitation records:
// a send reserves one (idempotent by request id), makes exactly one delivery
// attempt and records it as "sent" or "uncertain".
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "workspace_pilot/connections.hpp"

namespace korv::workspace_pilot {

// Credential names of an account: address, password, SMTP host, SMTP port.
Result<std::array<std::string, 4>> account_keys(std::string_view type, std::string_view id);
// The Email Setup list; with none configured, the older single accounts.
Result<std::vector<Json>> email_accounts();
// {address, host, password, port} for sending from the account.
Result<Json> mailbox(std::string_view account_id, std::string_view business_id);
// One delivery child fed `input` on standard input: whether it confirmed
// (exit status 0 within the time limit). The child never outlives the call.
Result<bool> send_attempt(const process::SpawnOptions& child, const Json& input);
// Only the owner, against a host that supports invitation e-mail.
Status owner_gate(const Connection& connection);

// The command bodies.
Result<Json> workspace_send_invitation(std::string business_id, std::string workspace_id,
                                       std::string expected_endpoint, std::string sender_id, Json body,
                                       std::string request_id, std::optional<std::string> replace_id);
Result<OrderedJson> workspace_invitation_senders();
Result<Json> personal_email_connection_test(Json draft);

// The message of an invitation: subject and text for the reservation reply.
struct InvitationMessage {
  std::string subject;
  std::string text;
};
InvitationMessage invitation_message(const Json& reservation, const Json& body);

namespace testing {
// Replaces the 45-second limit of the e-mail children (zero restores it).
void set_email_time_limit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace korv::workspace_pilot
