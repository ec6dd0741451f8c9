#include "customer_service_control/service_control.hpp"

#include "credentials/customer_account_boundary.hpp"
#include "workspace_pilot/access.hpp"
#include "workspace_pilot/connections.hpp"
#include "workspace_pilot/customer.hpp"

namespace korv::customer_service_control {

namespace boundary = credentials::customer_account_boundary;
namespace wp = workspace_pilot;

namespace {

OrderedJson unavailable(std::string_view reason) {
  OrderedJson out = OrderedJson::object();
  out["available"] = false;
  out["reason"] = reason;
  return out;
}

}  // namespace

Result<OrderedJson> workspace_customer_service(std::string business_id, std::string action) {
  if (action != "stop" && action != "start" && action != "status") return fail("Unsupported service action");
  if (auto name = wp::business(business_id); !name) return fail(std::move(name.error()));
  auto saved = wp::load_connection(business_id);
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return fail("No saved Team connection");
  auto scope = wp::connection_account_scope(**saved);
  if (!scope) return fail(std::move(scope.error()));
  const auto& binding = (*saved)->customer_binding;
  if (!binding) return unavailable("This connection is not a registered customer Windows service.");
  if (!wp::lower_hex64(wp::member(*binding, "serverFingerprint"))) return fail("Invalid saved server fingerprint");
  if (auto id = boundary::current_id(); !id) return fail(std::move(id.error()));
  if (auto c = boundary::check(); !c) return fail(std::move(c.error()));
  return unavailable("Local Windows service controls require the Windows host computer.");
}

}  // namespace korv::customer_service_control
