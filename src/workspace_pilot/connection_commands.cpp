#include "workspace_pilot/connection_commands.hpp"

#include "core/files.hpp"
#include "workspace_pilot/access.hpp"
#include "workspace_pilot/capabilities.hpp"
#include "workspace_pilot/connections.hpp"
#include "workspace_pilot/setup_lock.hpp"

namespace korv::workspace_pilot {

namespace {

constexpr std::string_view kConnectionChanged = "Business connection changed; reopen Business Details";

// Every entry a connection may have, in the order they are deleted.
constexpr std::string_view kEntrySuffixes[] = {"",
                                               "-renewal",
                                               "-customer-device",
                                               "-customer-identity",
                                               "-owner-recovery",
                                               "-owner-recovery-proof-customer-identity"};

OrderedJson status_only(std::string_view status) {
  OrderedJson out = OrderedJson::object();
  out["status"] = status;
  return out;
}

}  // namespace

Result<OrderedJson> pilot_status(std::string business_id) {
  if (auto name = business(business_id); !name) return fail(std::move(name.error()));
  auto marker = disconnected_path(business_id);
  if (!marker) return fail(std::move(marker.error()));
  if (present(*marker)) return status_only("disconnected");
  auto saved = load_connection(business_id);
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return status_only("not-configured");
  return state(**saved);
}

Result<OrderedJson> pilot_binding(std::string business_id) {
  auto saved = load_connection(business_id);
  if (!saved) return fail(std::move(saved.error()));
  return binding_for_saved_connection(*saved);
}

Result<OrderedJson> pilot_disconnect(std::string business_id, std::string expected_binding) {
  auto setup = setup_mutex().lock();
  if (!setup) return fail(std::move(setup.error()));
  auto renewal = renewal_mutex().lock();
  if (!renewal) return fail(std::move(renewal.error()));

  auto file = path(business_id);
  if (!file) return fail(std::move(file.error()));
  // Read directly: a marker from an earlier disconnect must not stop a retry.
  auto text = files::read_file(*file);
  if (!text) return fail("No saved connection");
  auto connection = parse_connection(*text);
  if (!connection) return fail("Invalid saved connection");
  auto scope = connection_account_scope(*connection);
  if (!scope) return fail(std::move(scope.error()));
  if (connection->business_id != business_id || connection->credential_ref != std::string(kSessionPrefix) + business_id)
    return fail(std::string(kConnectionChanged));
  if (connection_compact(*connection) != expected_binding) return fail(std::string(kConnectionChanged));
  if (connection->is_host) return fail("This computer hosts the business; move hosting before disconnecting it");

  auto marker = disconnected_path(business_id);
  if (!marker) return fail(std::move(marker.error()));
  if (auto written = write_json(*marker, Json{{"workspaceId", connection->workspace_id}}); !written)
    return fail(std::move(written.error()));
  for (auto suffix : kEntrySuffixes) {
    auto removed = delete_secret(connection->credential_ref + std::string(suffix));
    if (!removed) {
      if (removed.error() == kStorageUnavailable || removed.error().starts_with("403:")) return fail(std::move(removed.error()));
      return fail("Computer disconnected, but protected credential cleanup needs retry");
    }
  }
  OrderedJson out = OrderedJson::object();
  out["businessId"] = business_id;
  out["workspaceId"] = connection->workspace_id;
  out["disconnected"] = true;
  return out;
}

}  // namespace korv::workspace_pilot
