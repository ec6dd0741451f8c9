#include "workspace_pilot/join.hpp"

#include "core/files.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "workspace_pilot/capabilities.hpp"
#include "workspace_pilot/connections.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/setup_lock.hpp"

namespace korv::workspace_pilot {

namespace boundary = credentials::customer_account_boundary;

namespace {

// A new attempt: a session token of our own, stored first, then the file.
Result<Json> create_pending(const std::filesystem::path& file, const std::string& entry, const std::string& address,
                            const std::string& workspace_id) {
  auto session = random();
  if (!session) return fail(std::move(session.error()));
  if (auto stored = save_secret(entry, *session); !stored) return fail(std::move(stored.error()));
  auto device_id = random();
  if (!device_id) return fail(std::move(device_id.error()));
  auto account = boundary::current_id();
  if (!account) return fail(std::move(account.error()));
  Json pending = {{"accountId", *account}, {"deviceId", *device_id}, {"endpoint", address}, {"workspaceId", workspace_id}};
  if (auto written = write_json(file, pending); !written) return fail(std::move(written.error()));
  return pending;
}

}  // namespace

Result<OrderedJson> join_host(std::string business_id, Json invitation, std::string device_name) {
  auto scope = boundary::enter();
  if (!scope) return fail(std::move(scope.error()));
  auto guard = setup_mutex().lock();
  if (!guard) return fail(std::move(guard.error()));

  auto name = business(business_id);
  if (!name) return fail(std::move(name.error()));
  if (is_customer_shaped(invitation)) return fail("Customer invitations require signed account joining");
  auto saved = load_for_setup(business_id);
  if (!saved) return fail(std::move(saved.error()));
  if (*saved) return fail("This business already has a test connection; use it instead of replacing it");

  const Json& raw_address = member(invitation, "endpoint");
  if (!raw_address.is_string()) return fail("Invitation host missing");
  auto address = endpoint(raw_address.get_ref<const std::string&>());
  if (!address) return fail(std::move(address.error()));
  const Json& raw_workspace = member(invitation, "workspaceId");
  if (!raw_workspace.is_string()) return fail("Invitation workspace missing");
  const std::string workspace_id = raw_workspace.get<std::string>();
  if (!valid_id(workspace_id)) return fail("Invalid invitation workspace");

  auto dir = root();
  if (!dir) return fail(std::move(dir.error()));
  const auto file = *dir / "workspace-pilots" / (business_id + ".pending.json");
  const std::string entry = std::string(kSessionPrefix) + business_id;

  Json pending;
  if (!present(file)) {
    auto made = create_pending(file, entry, *address, workspace_id);
    if (!made) return fail(std::move(made.error()));
    pending = std::move(*made);
  } else {
    auto text = files::read_file(file);
    if (!text) return fail("Cannot read pending connection");
    auto parsed = json::parse(*text);
    if (!parsed) return fail("Pending connection is invalid");
    pending = std::move(*parsed);
  }

  auto account = boundary::current_id();
  if (!account) return fail(std::move(account.error()));
  if (member(pending, "accountId") != Json(*account))
    return fail("403: The pending invitation belongs to another or unverified account");
  if (member(pending, "endpoint") != Json(*address) || member(pending, "workspaceId") != Json(workspace_id))
    return fail("A different host connection is pending for this business");

  auto stored = secret_if_present(entry);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) {
    // The session entry went while the file stayed: that attempt can never
    // finish, so it starts again for the same host and workspace.
    auto made = create_pending(file, entry, *address, workspace_id);
    if (!made) return fail(std::move(made.error()));
    pending = std::move(*made);
    stored = secret_if_present(entry);
    if (!stored || !*stored) return fail(std::string(kNeedsConnectAgain));
  }
  const std::string session = **stored;

  std::optional<std::string> user_id;
  auto probe = http(*address, "/v1/workspaces/" + workspace_id + "/capabilities", "GET", session);
  if (probe && member(*probe, "userId").is_string()) user_id = (*probe)["userId"].get<std::string>();
  if (!user_id) {
    Json body = {{"code", member(invitation, "code")},
                 {"deviceId", member(pending, "deviceId")},
                 {"deviceName", device_name},
                 {"sessionToken", session}};
    auto enrolled = http(*address, "/v1/enroll", "POST", std::nullopt, body);
    if (!enrolled) return fail(std::move(enrolled.error()));
    if (member(*enrolled, "workspaceId") != Json(workspace_id)) return fail("Invitation resolved to another workspace");
    if (!member(*enrolled, "userId").is_string()) return fail("User identity missing");
    user_id = (*enrolled)["userId"].get<std::string>();
  }

  if (!member(pending, "deviceId").is_string()) return fail("Device identity missing");
  account = boundary::current_id();
  if (!account) return fail(std::move(account.error()));
  Connection c;
  c.business_id = business_id;
  c.name = *name;
  c.workspace_id = workspace_id;
  c.endpoint = *address;
  c.credential_ref = entry;
  c.user_id = *user_id;
  c.device_id = pending["deviceId"].get<std::string>();
  c.is_host = false;
  c.local_account_id = *account;
  if (auto checked = capabilities(c, session); !checked) return fail(std::move(checked.error()));
  if (auto written = write_connection(business_id, c); !written) return fail(std::move(written.error()));
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return state(c);
}

}  // namespace korv::workspace_pilot
