#include "workspace_pilot/access.hpp"

#include "workspace_pilot/customer.hpp"

namespace korv::workspace_pilot {

namespace boundary = credentials::customer_account_boundary;

namespace {

constexpr std::string_view kNoOwner =
    "403: This older Team connection has no verified account owner. Join with a fresh invitation; the saved "
    "connection has been preserved.";

}  // namespace

std::optional<std::string> connection_account(const Connection& c) {
  if (c.customer_binding) {
    const Json& id = member(*c.customer_binding, "accountId");
    if (id.is_string()) {
      if (id.get_ref<const std::string&>().empty()) return std::nullopt;
      return id.get<std::string>();
    }
  }
  if (c.local_account_id && !c.local_account_id->empty()) return c.local_account_id;
  return std::nullopt;
}

Result<Scope> connection_account_scope(const Connection& connection) {
  auto account = connection_account(connection);
  if (!account) return fail(std::string(kNoOwner));
  return boundary::enter(*account);
}

Status assert_connection_current(const Connection& expected) {
  if (auto c = boundary::check(); !c) return c;
  auto scope = connection_account_scope(expected);
  if (!scope) return fail(std::move(scope.error()));
  auto saved = load_connection(expected.business_id);
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved || **saved != expected) return fail("Business connection changed; reopen this operation");
  return {};
}

Result<OrderedJson> binding_for_saved_connection(const std::optional<Connection>& connection) {
  if (!connection) return OrderedJson(nullptr);
  auto scope = connection_account_scope(*connection);
  if (!scope) return fail(std::move(scope.error()));
  if (connection->is_host) return OrderedJson(nullptr);
  std::string id;
  try {
    id = connection_compact(*connection);
  } catch (const std::exception&) {
    return fail("Cannot capture connection");
  }
  OrderedJson out = OrderedJson::object();
  out["bindingId"] = id;
  out["businessId"] = connection->business_id;
  out["workspaceId"] = connection->workspace_id;
  return out;
}

Result<Json> business_access(const std::vector<std::string>& business_ids) {
  if (business_ids.size() > 100) return fail("400: Invalid business access request");
  for (const auto& id : business_ids)
    if (!valid_id(id)) return fail("400: Invalid business access request");
  auto scope = boundary::enter();
  if (!scope) return fail(std::move(scope.error()));
  Json businesses = Json::array();
  for (const auto& id : business_ids) {
    bool allowed = false;
    if (auto saved = load_connection(id); saved) allowed = binding_for_saved_connection(*saved).has_value();
    businesses.push_back({{"allowed", allowed}, {"business", id}});
    if (auto c = boundary::check(); !c) return fail(std::move(c.error()));
  }
  if (auto id = boundary::current_id(); !id) return fail(std::move(id.error()));
  return Json{{"businesses", std::move(businesses)}};
}

namespace presenter_access {

bool allowed(std::string_view role, bool media_presenters, bool can_generate_presenters,
             bool media_presenter_permissions, std::string_view method, const std::optional<std::string>& id) {
  if (!media_presenters) return false;
  if (role != "owner" && role != "member" && role != "viewer") return false;
  if (id && *id == "permissions")
    return role == "owner" && media_presenter_permissions && (method == "GET" || method == "PATCH");
  if (method == "GET") return true;
  if (method == "POST" || method == "PATCH" || method == "DELETE")
    return role == "owner" || (role == "member" && can_generate_presenters);
  return false;
}

}  // namespace presenter_access

}  // namespace korv::workspace_pilot
