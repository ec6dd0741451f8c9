#include "workspace_pilot/import.hpp"

#include <fmt/format.h>

#include "core/files.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "node/node_api.hpp"
#include "workspace_pilot/access.hpp"
#include "workspace_pilot/authority.hpp"
#include "workspace_pilot/capabilities.hpp"
#include "workspace_pilot/connections.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/owner_recovery.hpp"
#include "workspace_pilot/setup_lock.hpp"

namespace korv::workspace_pilot {

namespace boundary = credentials::customer_account_boundary;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSharedDescription = "Shared Team workspace";
constexpr std::string_view kCustomerSuffixes[] = {"-customer-device", "-customer-identity", "-owner-recovery",
                                                  "-owner-recovery-proof-customer-identity"};

OrderedJson result(const std::string& business_id, const Connection& c) {
  OrderedJson out = OrderedJson::object();
  out["businessId"] = business_id;
  out["state"] = state(c);
  return out;
}

std::optional<std::string> owner_of(const Connection& c) {
  if (c.customer_binding) {
    const Json& id = member(*c.customer_binding, "accountId");
    if (id.is_string()) return id.get<std::string>();
  }
  return c.local_account_id;
}

struct Scan {
  std::optional<OrderedJson> done;  // an existing working connection
  std::optional<Connection> stale;  // a connection whose business is reused
};

// Looks for a saved connection of this account to the same workspace.
Result<Scan> scan_saved(const fs::path& pilots, const Json& invitation, const std::string& workspace_id,
                        const std::string& address, const std::string& account,
                        const std::optional<std::string>& access_token) {
  Scan scan;
  std::error_code ec;
  fs::directory_iterator it(pilots, ec);
  if (ec) return fail("Cannot inspect saved connections");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Cannot inspect saved connection");
    const fs::path& file = it->path();
    if (file.extension() != ".json") continue;
    auto text = files::read_file(file);
    auto parsed = parse_connection(text ? *text : std::string());
    if (!parsed) continue;
    const Connection& c = *parsed;
    if (c.workspace_id != workspace_id) continue;
    auto owner = owner_of(c);
    if (!owner || owner->empty() || *owner != account) continue;
    auto scope = connection_account_scope(c);
    if (!scope) return fail(std::move(scope.error()));
    if (auto name = business(c.business_id); !name) return fail(std::move(name.error()));
    if (c.is_host) return fail("This computer already hosts that workspace");
    if (c.endpoint == address) {
      auto token = secret(c.credential_ref);
      if (token) {
        if (access_token) {
          auto identity = customer_identity_for_challenge(
              invitation, c.device_id,
              fmt::format("{}-repeat-{}", c.credential_ref, member(invitation, "invitationId").get<std::string>()),
              *access_token, std::nullopt);
          if (!identity) return fail(std::move(identity.error()));
          if (auto caps = capabilities(c, *token); caps) {
            if (auto same = customer_capabilities(*caps, invitation, Json(*identity)); !same)
              return fail(std::move(same.error()));
            scan.done = result(c.business_id, c);
            return scan;
          }
        } else {
          if (c.customer_binding) return fail("This customer connection requires a signed account invitation");
          if (capabilities(c, *token)) {
            scan.done = result(c.business_id, c);
            return scan;
          }
        }
      }
    }
    scan.stale = c;
    return scan;
  }
  return scan;
}

// Draws the session token (stored first) and the device id of an attempt.
// What an earlier customer attempt proved or recovered was bound to its
// device id, so it goes first: kept, it would refuse the new device.
Result<std::string> fresh_attempt(Json& progress, const std::string& session_entry, bool customer) {
  if (customer) {
    for (auto suffix : kCustomerSuffixes) {
      if (suffix == "-customer-device") continue;  // replaced below
      if (auto gone = delete_secret(session_entry + std::string(suffix)); !gone) return fail(std::move(gone.error()));
    }
  }
  auto session = random();
  if (!session) return fail(std::move(session.error()));
  if (auto stored = save_secret(session_entry, *session); !stored) return fail(std::move(stored.error()));
  auto device_id = random();
  if (!device_id) return fail(std::move(device_id.error()));
  if (customer) {
    if (auto stored = save_secret(session_entry + "-customer-device", *device_id); !stored)
      return fail(std::move(stored.error()));
    progress.erase("deviceId");
  } else {
    progress["deviceId"] = *device_id;
  }
  return *device_id;
}

const Json* find_marked(const Json& list, const std::string& marker) {
  for (const auto& b : list) {
    if (member(b, "directory") == Json(marker) && member(b, "description") == Json(kSharedDescription) &&
        member(b, "isPersonal") != true)
      return &b;
  }
  return nullptr;
}

}  // namespace

Result<OrderedJson> import_host(Json invitation, std::string device_name, std::string local_name,
                                std::optional<std::string> access_token, bool recover_owner) {
  auto scope = boundary::enter();
  if (!scope) return fail(std::move(scope.error()));
  auto guard = setup_mutex().lock();
  if (!guard) return fail(std::move(guard.error()));
  const bool customer = access_token.has_value();

  std::string address;
  if (customer) {
    if (auto valid = customer_invitation(invitation); !valid) return fail(std::move(valid.error()));
    if (auto origin = customer_authority_origin(); !origin) return fail(std::move(origin.error()));
    if (auto proof = customer_host_proof(invitation); !proof) return fail(std::move(proof.error()));
    auto origin = customer_endpoint(invitation["endpoint"].get<std::string>());
    if (!origin) return fail(std::move(origin.error()));
    address = std::move(*origin);
  } else {
    if (is_customer_shaped(invitation)) return fail("Customer invitations require signed account joining");
    const Json& raw = member(invitation, "endpoint");
    if (!raw.is_string()) return fail("Invitation host missing");
    auto normalised = endpoint(raw.get_ref<const std::string&>());
    if (!normalised) return fail(std::move(normalised.error()));
    address = std::move(*normalised);
  }
  const Json& raw_workspace = member(invitation, "workspaceId");
  if (!raw_workspace.is_string()) return fail("Invitation workspace missing");
  const std::string workspace_id = raw_workspace.get<std::string>();
  const std::string name(trim_unicode(local_name));
  if (!valid_id(workspace_id) || name.empty() || local_name.size() > 200 || trim_unicode(device_name).empty())
    return fail("Provide a valid invitation, business name and device name");

  auto account = boundary::current_id();
  if (!account) return fail(std::move(account.error()));
  auto dir = root();
  if (!dir) return fail(std::move(dir.error()));
  const fs::path pilots = *dir / "workspace-pilots";
  if (!files::create_dirs(pilots)) return fail("Cannot save join progress");

  auto scan = scan_saved(pilots, invitation, workspace_id, address, *account, access_token);
  if (!scan) return fail(std::move(scan.error()));
  if (scan->done) return std::move(*scan->done);

  Json stored_invitation = invitation;
  if (stored_invitation.is_object()) stored_invitation.erase("code");
  const std::string import_key = fmt::format("{}-{}", workspace_id, *account);
  const fs::path progress_file = pilots / fmt::format("import-{}.pending.json", import_key);
  const std::string session_entry = fmt::format("workspace-import-session-{}", import_key);

  Json progress;
  if (!present(progress_file)) {
    auto marker = random();
    if (!marker) return fail(std::move(marker.error()));
    progress = Json{{"accountId", *account}, {"endpoint", address}, {"marker", "TeamJoin-" + *marker},
                    {"workspaceId", workspace_id}};
    if (customer) progress["customerInvitation"] = stored_invitation;
    if (auto made = fresh_attempt(progress, session_entry, customer); !made) return fail(std::move(made.error()));
    if (auto written = write_json(progress_file, progress); !written) return fail(std::move(written.error()));
  } else {
    auto text = files::read_file(progress_file);
    if (!text) return fail("Cannot read join progress");
    auto parsed = json::parse(*text);
    if (!parsed) return fail("Invalid join progress");
    progress = std::move(*parsed);
  }

  if (member(progress, "accountId") != Json(*account))
    return fail("403: The pending invitation belongs to another or unverified account");
  if (member(progress, "endpoint") != Json(address) || member(progress, "workspaceId") != Json(workspace_id))
    return fail("A join to a different address is pending for this workspace");

  std::optional<std::string> device_id;
  if (customer) {
    const Json& pending = member(progress, "customerInvitation");
    if (!customer_binding_matches(pending, invitation) || member(pending, "authorityId") != member(invitation, "authorityId"))
      return fail("A different customer server binding is pending for this workspace");
    if (pending != stored_invitation) {
      progress["customerInvitation"] = stored_invitation;
      if (auto written = write_json(progress_file, progress); !written) return fail(std::move(written.error()));
    }
    auto device = secret_if_present(session_entry + "-customer-device");
    if (!device) return fail(std::move(device.error()));
    if (*device) device_id = **device;
  } else {
    if (!member(progress, "customerInvitation").is_null())
      return fail("Customer join progress cannot be reused by a legacy invitation");
    if (member(progress, "deviceId").is_string()) device_id = progress["deviceId"].get<std::string>();
  }

  auto session = secret_if_present(session_entry);
  if (!session) return fail(std::move(session.error()));
  if (!*session || (customer && !device_id)) {
    // The attempt's secrets went while its file stayed: start the attempt
    // again with new ones, keeping the marker that finds its business.
    auto made = fresh_attempt(progress, session_entry, customer);
    if (!made) return fail(std::move(made.error()));
    if (auto written = write_json(progress_file, progress); !written) return fail(std::move(written.error()));
    device_id = *made;
    session = secret_if_present(session_entry);
    if (!session || !*session) return fail(std::string(kNeedsConnectAgain));
  }
  const std::string token = **session;
  if (!device_id) return fail("Customer device missing");

  Json in_use = invitation;
  if (recover_owner && !customer) return fail("Owner recovery requires account sign-in");
  if (recover_owner) {
    auto renewed = recover_customer_owner_invitation(invitation, *device_id, session_entry, *access_token);
    if (!renewed) return fail(std::move(renewed.error()));
    in_use = std::move(*renewed);
  }

  const std::string caps_path = "/v1/workspaces/" + workspace_id + "/capabilities";
  Json identity;
  Json document;
  for (;;) {
    if (customer) {
      auto proved = customer_identity_for_challenge(in_use, *device_id, session_entry, *access_token, std::nullopt);
      if (!proved) return fail(std::move(proved.error()));
      identity = Json(*proved);
    }
    if (auto probe = http(address, caps_path, "GET", token); probe) {
      document = std::move(*probe);
      break;
    }
    Json body = {{"code", member(in_use, "code")}, {"deviceId", *device_id}, {"deviceName", device_name}, {"sessionToken", token}};
    if (customer) body["identityProof"] = member(identity, "identityProof");
    auto enrolled = http(address, "/v1/enroll", "POST", std::nullopt, body);
    if (!enrolled) {
      if (customer && enrolled.error() == "401: Invitation is invalid or expired") {
        if (!recover_owner) return fail("CUSTOMER_INVITATION_EXPIRED");
        auto attempt = random();
        if (!attempt) return fail(std::move(attempt.error()));
        Json record = {{"attemptId", *attempt}, {"deviceId", *device_id}, {"oldInvitationId", member(invitation, "invitationId")}};
        if (auto stored = save_secret(session_entry + "-owner-recovery", json::dump(record)); !stored)
          return fail(std::move(stored.error()));
        auto renewed = recover_customer_owner_invitation(invitation, *device_id, session_entry, *access_token);
        if (!renewed) return fail(std::move(renewed.error()));
        in_use = std::move(*renewed);
        recover_owner = false;
        continue;
      }
      return fail(std::move(enrolled.error()));
    }
    if (member(*enrolled, "workspaceId") != Json(workspace_id) || member(*enrolled, "deviceId") != Json(*device_id))
      return fail("Invitation resolved to another workspace or device");
    auto probe = http(address, caps_path, "GET", token);
    if (!probe) return fail(std::move(probe.error()));
    document = std::move(*probe);
    break;
  }

  if (customer)
    if (auto same = customer_capabilities(document, in_use, identity); !same) return fail(std::move(same.error()));
  if (!member(document, "userId").is_string()) return fail("Host identity missing");
  if (auto c = boundary::check(); !c) return fail(std::move(c.error()));

  Connection c;
  c.name = name;
  c.workspace_id = workspace_id;
  c.endpoint = address;
  c.credential_ref = session_entry;
  c.user_id = document["userId"].get<std::string>();
  c.device_id = *device_id;
  c.is_host = false;
  if (customer) c.customer_binding = member(document, "customerBinding");
  c.local_account_id = *account;
  if (auto checked = capabilities(c, token); !checked) return fail(std::move(checked.error()));

  const Json& marker = member(progress, "marker");
  if (!marker.is_string()) return fail("Join marker missing");
  auto listed = node::run_node_api({"crm-businesses-list"});
  if (!listed) return fail(std::move(listed.error()));
  auto list = json::parse(*listed);
  if (!list || !member(*list, "data").is_array()) return fail("Cannot read businesses");

  Json chosen;
  if (scan->stale) {
    chosen = Json{{"id", scan->stale->business_id}};
  } else if (const Json* marked = find_marked((*list)["data"], marker.get<std::string>())) {
    chosen = *marked;
  } else {
    if (auto ok = boundary::check(); !ok) return fail(std::move(ok.error()));
    Json fields = {{"description", kSharedDescription}, {"directory", marker}, {"name", name}};
    auto created = node::run_node_api({"crm-business-create", json::dump(fields)});
    if (!created) return fail(std::move(created.error()));
    auto reply = json::parse(*created);
    if (!reply) return fail("Cannot create invited business");
    if (member(*reply, "success") != true) return fail("Could not create invited business; retry joining");
    chosen = member(*reply, "data");
  }
  if (auto ok = boundary::check(); !ok) return fail(std::move(ok.error()));
  const Json& id = member(chosen, "id");
  if (!id.is_string() || !valid_id(id.get_ref<const std::string&>())) return fail("Invited business identity missing");

  c.business_id = id.get<std::string>();
  c.credential_ref = std::string(kSessionPrefix) + c.business_id;
  if (auto stored = save_secret(c.credential_ref, token); !stored) return fail(std::move(stored.error()));
  if (auto written = write_connection(c.business_id, c); !written) return fail(std::move(written.error()));

  std::error_code ec;
  fs::remove(progress_file, ec);
  (void)delete_secret(session_entry);
  if (customer)
    for (auto suffix : kCustomerSuffixes) (void)delete_secret(session_entry + std::string(suffix));
  return result(c.business_id, c);
}

}  // namespace korv::workspace_pilot
