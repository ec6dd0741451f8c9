#pragma once
// The rules that tie saved connections to the verified Team account: the
// scope a connection runs under, whether an operation's connection is still
// the saved one, the binding by which the frontend names a connection, the
// business-access answer, and the media-presenter permission rule.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "workspace_pilot/connections.hpp"

namespace korv::workspace_pilot {

using credentials::customer_account_boundary::Scope;

// The account that owns a connection: the binding's accountId when it is
// text, else localAccountId; empty counts as none.
std::optional<std::string> connection_account(const Connection& connection);
// A scope for exactly the owning account, or the 403 texts.
Result<Scope> connection_account_scope(const Connection& connection);
// The saved connection is still exactly `expected`.
Status assert_connection_current(const Connection& expected);
// {bindingId, businessId, workspaceId} in that order; null for none or a
// hosted business.
Result<OrderedJson> binding_for_saved_connection(const std::optional<Connection>& connection);
// {"businesses": [{"allowed", "business"}...]} in request order.
Result<Json> business_access(const std::vector<std::string>& business_ids);

namespace presenter_access {
bool allowed(std::string_view role, bool media_presenters, bool can_generate_presenters,
             bool media_presenter_permissions, std::string_view method, const std::optional<std::string>& id);
}  // namespace presenter_access

}  // namespace korv::workspace_pilot
