#include "workspace_pilot/proxy.hpp"

#include "workspace_pilot/access.hpp"
#include "workspace_pilot/capabilities.hpp"
#include "workspace_pilot/connections.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/proxy_gates.hpp"

namespace korv::workspace_pilot {

namespace {

constexpr std::string_view kBindingChanged = "Business connection changed; reopen this operation";

std::string workspace_path(const Connection& c) { return "/v1/workspaces/" + c.workspace_id; }

}  // namespace

Result<Json> invitation_for(const Connection& c, const Json& capabilities, const Json& answer) {
  const Json endpoint = c.invitation_endpoint ? *c.invitation_endpoint : c.endpoint;
  const Json& binding = member(capabilities, "customerBinding");
  Json out = Json::object();
  out["endpoint"] = endpoint;
  out["workspaceId"] = c.workspace_id;
  out["code"] = member(answer, "code");
  if (binding.is_null()) {
    out["expiresAt"] = member(answer, "expiresAt");
    return out;
  }
  out["version"] = 2;
  out["kind"] = "customer-account";
  out["authorityId"] = "korv-team";
  out["invitationId"] = member(answer, "invitationId");
  for (const char* key : {"activationId", "serverFingerprint", "serverEpoch", "testMode"})
    out[key] = member(binding, key);
  if (auto valid = customer_invitation(out); !valid) return fail(std::move(valid.error()));
  return out;
}

namespace {

// Sends one request for the connection with its session token, the saved
// connection checked unchanged before and after.
Result<Json> send(const Connection& c, const ProxyRequest& r, std::string path) {
  auto session = secret(c.credential_ref);
  if (!session) return fail(std::move(session.error()));
  if (auto current = assert_connection_current(c); !current) return fail(std::move(current.error()));
  auto answer = http(HostRequest{.address = c.endpoint,
                                 .path = std::move(path),
                                 .method = r.method,
                                 .bearer = std::move(*session),
                                 .body = r.body,
                                 .idempotency_key = r.request_id});
  if (!answer) return answer;
  if (auto current = assert_connection_current(c); !current) return fail(std::move(current.error()));
  return answer;
}

bool known_method(std::string_view m) { return m == "GET" || m == "POST" || m == "PATCH" || m == "DELETE"; }

}  // namespace

Result<Json> pilot_request(const ProxyRequest& r) {
  auto saved = load_connection(r.business_id);
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return fail("Connect this business to a test host first");
  const Connection& c = **saved;
  auto scope = connection_account_scope(c);
  if (!scope) return fail(std::move(scope.error()));
  if (r.workspace_id != c.workspace_id) return fail("Workspace changed; reopen this operation");
  if (r.expected_binding) {
    std::string binding;
    try {
      binding = connection_compact(c);
    } catch (const std::exception&) {
      return fail("Cannot capture connection");
    }
    if (binding != *r.expected_binding) return fail(std::string(kBindingChanged));
  }

  if (r.resource == "capabilities") {
    if (r.method != "GET" || r.record_id || r.body) return fail("Unsupported capabilities operation");
    auto document = connected_capabilities(c);
    if (!document) return document;
    if (auto current = assert_connection_current(c); !current) return fail(std::move(current.error()));
    return document;
  }
  if (r.resource == "business-lifecycle") {
    if (r.record_id || (r.method != "GET" && r.method != "DELETE"))
      return fail("Unsupported business lifecycle operation");
    return send(c, r, workspace_path(c) + "/business-lifecycle");
  }
  if (!is_proxy_resource(r.resource) || !known_method(r.method) || (r.record_id && !valid_id(*r.record_id)))
    return fail("Unsupported host operation");

  auto capabilities = connected_capabilities(c);
  if (!capabilities) return capabilities;
  if (auto gate = apply_gates({r.resource, r.method, r.record_id, r.body, *capabilities}); !gate)
    return fail(std::move(gate.error()));

  std::string path = workspace_path(c) + "/" + r.resource;
  if (r.record_id) path += "/" + *r.record_id;
  auto answer = send(c, r, std::move(path));
  if (!answer) return answer;
  if (r.resource == "invitations" && r.method == "POST") return invitation_for(c, *capabilities, *answer);
  return answer;
}

}  // namespace korv::workspace_pilot
