#include "workspace_pilot/owner_recovery.hpp"

#include "workspace_pilot/authority.hpp"
#include "workspace_pilot/connections.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/host_http.hpp"

namespace korv::workspace_pilot {

Result<Json> recover_customer_owner_invitation(const Json& invitation, const std::string& device_id,
                                               const std::string& entry_prefix, const std::string& access_token) {
  if (auto valid = customer_invitation(invitation); !valid) return fail(std::move(valid.error()));
  if (auto origin = customer_authority_origin(); !origin) return fail(std::move(origin.error()));
  if (auto proof = customer_host_proof(invitation); !proof) return fail(std::move(proof.error()));

  const std::string entry = entry_prefix + "-owner-recovery";
  // Only a missing record starts a new recovery: one the store cannot read
  // now may already hold the renewed invitation.
  auto saved = secret_if_present(entry);
  if (!saved) return fail(std::move(saved.error()));
  Json record;
  if (*saved) {
    auto parsed = json::parse(**saved);
    if (!parsed) return fail("Invalid saved owner recovery");
    record = std::move(*parsed);
  } else {
    auto attempt = random();
    if (!attempt) return fail(std::move(attempt.error()));
    record = Json{{"attemptId", *attempt}, {"deviceId", device_id}, {"oldInvitationId", member(invitation, "invitationId")}};
  }
  if (member(record, "oldInvitationId") != member(invitation, "invitationId") || member(record, "deviceId") != Json(device_id))
    return fail("A different owner invitation recovery is pending");
  if (auto stored = save_secret(entry, json::dump(record)); !stored) return fail(std::move(stored.error()));

  const Json& recorded = member(record, "invitation");
  if (recorded.is_object()) {
    if (auto valid = customer_invitation(recorded); !valid) return fail(std::move(valid.error()));
    if (customer_binding_matches(recorded, invitation) && member(recorded, "endpoint") == member(invitation, "endpoint"))
      return recorded;
    return fail("Saved owner recovery binding changed");
  }

  const Json& address = member(invitation, "endpoint");
  if (!address.is_string()) return fail("Invitation host missing");
  auto origin = customer_endpoint(address.get_ref<const std::string&>());
  if (!origin) return fail(std::move(origin.error()));
  Json challenge_body = {{"attemptId", member(record, "attemptId")},
                         {"deviceId", device_id},
                         {"invitationId", member(invitation, "invitationId")}};
  auto challenge = http(*origin, "/v1/customer/owner-invitation-challenge", "POST", std::nullopt, challenge_body);
  if (!challenge) return fail(std::move(challenge.error()));
  if (!lower_hex64(member(*challenge, "invitationId"))) return fail("Invalid owner recovery challenge");
  if (member(*challenge, "workspaceId") != member(invitation, "workspaceId") ||
      member(*challenge, "deviceId") != Json(device_id))
    return fail("Owner recovery challenge binding changed");
  const std::string next_id = (*challenge)["invitationId"].get<std::string>();

  auto identity =
      customer_identity_for_challenge(invitation, device_id, entry_prefix + "-owner-recovery-proof", access_token, next_id);
  if (!identity) return fail(std::move(identity.error()));

  Json renew_body = challenge_body;
  renew_body["identityProof"] = Json((*identity)["identityProof"]);
  auto renewed = http(*origin, "/v1/customer/owner-invitation-renew", "POST", std::nullopt, renew_body);
  if (!renewed) return fail(std::move(renewed.error()));
  if (auto valid = customer_invitation(*renewed); !valid) return fail(std::move(valid.error()));
  if (!customer_binding_matches(*renewed, invitation) || member(*renewed, "endpoint") != member(invitation, "endpoint") ||
      member(*renewed, "invitationId") != Json(next_id))
    return fail("Renewed owner invitation binding changed");
  record["invitation"] = *renewed;
  if (auto stored = save_secret(entry, json::dump(record)); !stored) return fail(std::move(stored.error()));
  return std::move(*renewed);
}

}  // namespace korv::workspace_pilot
