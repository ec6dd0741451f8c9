// The Team workspace's IPC commands. Each body runs on the task pool; when it
// ends abnormally (an exception) the command answers its fixed text.
#include "credentials/business_access.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "dispatch/command_table.hpp"
#include "forward/forward.hpp"
#include "node/node_environment.hpp"
#include "workspace_pilot/access.hpp"
#include "workspace_pilot/authority.hpp"
#include "workspace_pilot/bundled_python.hpp"
#include "workspace_pilot/connection_commands.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/host_commands.hpp"
#include "workspace_pilot/import.hpp"
#include "workspace_pilot/join.hpp"
#include "workspace_pilot/local_host.hpp"
#include "workspace_pilot/proxy.hpp"
#include "workspace_pilot/team_invitation_email.hpp"
#include "workspace_pilot/team_store.hpp"

namespace korv::workspace_pilot {

namespace {

template <class F>
auto guard(std::string_view fixed, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return fail(std::string(fixed));
  }
}

// Checks a customer invitation before it is used; touches no file and no
// network.
Result<OrderedJson> customer_import_status(Json invitation) {
  if (auto valid = customer_invitation(invitation); !valid) return fail(std::move(valid.error()));
  if (auto origin = customer_authority_origin(); !origin) return fail(std::move(origin.error()));
  OrderedJson out = OrderedJson::object();
  out["authorityId"] = "korv-team";
  out["configured"] = true;
  return out;
}

Result<OrderedJson> customer_import(std::string access_token, Json invitation, std::string device_name,
                                    std::string local_name, std::optional<bool> recover_owner) {
  auto scope = credentials::customer_account_boundary::enter();
  if (!scope) return fail(std::move(scope.error()));
  return import_host(std::move(invitation), std::move(device_name), std::move(local_name), std::move(access_token),
                     recover_owner.value_or(false));
}

}  // namespace

void register_commands(CommandTable& t) {
  credentials::set_business_access(&business_access);
  node::env::set_bundled_python_locator([] { return find_bundled_python_main(); });

  // A saved connection, its host, its device and its secrets are the Team
  // store; the bodies also ask the Node program for the business list, read
  // the selected business's e-mail credentials and the account boundary, and
  // a token renewal may store a secret on the way. The host this computer
  // runs, and a request through the proxy, reach the business's records. A
  // body may start more than one Node child, each building its environment:
  // that is read for the whole call.
  constexpr StoreSet kTeamReads =
      forward::kNodeChildReads | Store::Team | Store::Records | Store::BusinessFiles | Store::DataFolder;
  auto d = t.touching(kTeamReads, Store::Team | Store::Secrets);
  // An import makes the shared business in the Node program's business list.
  constexpr StoreSet kImportChanges = Store::Team | Store::Secrets | Store::Records | Store::Businesses;
  t.async("workspace_pilot_start", {"businessId", "accessToken"}, [](std::string business_id, std::string token) {
    return guard("Host setup failed", [&] { return start(std::move(business_id), std::move(token)); });
  });
  t.async("workspace_pilot_log", {"businessId"}, [](std::string business_id) {
    return guard("Server log request failed", [&] { return host_log(std::move(business_id)); });
  }).changes({});
  t.async("workspace_pilot_status", {"businessId"}, [](std::string business_id) {
    return guard("Host status failed", [&] { return pilot_status(std::move(business_id)); });
  });
  t.async("workspace_pilot_binding", {"businessId"}, [](std::string business_id) {
    return guard("Cannot inspect business connection", [&] { return pilot_binding(std::move(business_id)); });
  }).changes({});
  t.async("workspace_pilot_disconnect", {"businessId", "expectedBinding"},
          [](std::string business_id, std::string expected) {
            return guard("Disconnect failed", [&] { return pilot_disconnect(std::move(business_id), std::move(expected)); });
          });
  t.async("workspace_pilot_import", {"invitation", "deviceName", "localName"},
          [](Json invitation, std::string device_name, std::string local_name) {
            return guard("Joining the invited workspace failed", [&] {
              return import_host(std::move(invitation), std::move(device_name), std::move(local_name), std::nullopt,
                                 false);
            });
          })
      .changes(kImportChanges);
  t.async("workspace_pilot_join", {"businessId", "invitation", "deviceName"},
          [](std::string business_id, Json invitation, std::string device_name) {
            return guard("Joining the host failed", [&] {
              return join_host(std::move(business_id), std::move(invitation), std::move(device_name));
            });
          });
  t.async("workspace_customer_import", {"invitation", "deviceName", "localName", "accessToken", "recoverOwner"},
          [](Json invitation, std::string device_name, std::string local_name, std::string token,
             std::optional<bool> recover_owner) {
            return guard("Joining the customer workspace failed", [&] {
              return customer_import(std::move(token), std::move(invitation), std::move(device_name),
                                     std::move(local_name), recover_owner);
            });
          })
      .changes(kImportChanges);
  t.async("workspace_customer_import_status", {"invitation"}, &customer_import_status).touches_nothing();

  t.async("workspace_pilot_request",
          {"businessId", "workspaceId", "resource", "method", "recordId", "body", "requestId", "expectedBinding"},
          [](std::string business_id, std::string workspace_id, std::string resource, std::string method,
             std::optional<std::string> record_id, std::optional<Json> body, std::optional<std::string> request_id,
             std::optional<std::string> expected_binding) {
            return guard("Host request failed", [&] {
              return pilot_request({std::move(business_id), std::move(workspace_id), std::move(resource),
                                    std::move(method), std::move(record_id), std::move(body), std::move(request_id),
                                    std::move(expected_binding)});
            });
          })
      .changes(Store::Team | Store::Secrets | Store::Records);
  t.async("workspace_pilot_check", {"businessId", "workspaceId"}, [](std::string business_id, std::string workspace_id) {
    return guard("Two-client check failed", [&] { return pilot_check(std::move(business_id), std::move(workspace_id)); });
  }).changes(Store::Team | Store::Secrets | Store::Records);
  t.async("workspace_pilot_invitation_address", {"businessId", "workspaceId", "address"},
          [](std::string business_id, std::string workspace_id, std::string address) {
            return guard("Invitation address verification failed", [&] {
              return invitation_address(std::move(business_id), std::move(workspace_id), std::move(address));
            });
          });

  t.async("workspace_send_invitation",
          {"businessId", "workspaceId", "expectedEndpoint", "senderId", "body", "requestId", "replaceId"},
          [](std::string business_id, std::string workspace_id, std::string expected_endpoint, std::string sender_id,
             Json body, std::string request_id, std::optional<std::string> replace_id) {
            return guard("Invitation delivery is unconfirmed; refresh invitations before resending", [&] {
              return workspace_send_invitation(std::move(business_id), std::move(workspace_id),
                                               std::move(expected_endpoint), std::move(sender_id), std::move(body),
                                               std::move(request_id), std::move(replace_id));
            });
          });
  t.async("personal_email_connection_test", {"draft"}, [](Json draft) {
    return guard("Email connection test failed", [&] { return personal_email_connection_test(std::move(draft)); });
  }).changes({});
  t.async("workspace_invitation_senders", {}, [] {
    return guard("Cannot read invitation senders", [] { return workspace_invitation_senders(); });
  }).changes({});

  // The store read runs on the task pool; the three changes are sync
  // commands whose Node child runs off the event loop. Each starts one
  // child, which keeps the team store (the Node program's alone, never the
  // secret store): its environment is read to start, and while it runs the
  // Team workspace and what the credential service answers it.
  t.async("team_store_get", {}, []() -> Result<Json> {
    try {
      return team_store_get();
    } catch (const std::exception& e) {
      return fail("Team connection read failed: {}", e.what());
    } catch (...) {
      return fail("Team connection read failed: unknown failure");
    }
  })
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(node::kCredentialServiceReads)
      .changes({});
  t.sync_off_window("team_store_add", {"connectionJson"}, &team_store_add)
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(node::kCredentialServiceReads)
      .changes(Store::Team);
  t.sync_off_window("team_store_remove", {"teamId"}, &team_store_remove)
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(node::kCredentialServiceReads)
      .changes(Store::Team);
  t.sync_off_window("team_store_switch", {"teamId"}, &team_store_switch)
      .reads_to_start(node::kChildEnvironmentReads)
      .reads(node::kCredentialServiceReads)
      .changes(Store::Team);
}

}  // namespace korv::workspace_pilot
