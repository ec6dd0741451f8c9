#include "workspace_pilot/capabilities.hpp"

#include "workspace_pilot/access.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/setup_lock.hpp"

namespace korv::workspace_pilot {

namespace {

constexpr std::string_view kUnsupportedHost = "This host does not support the expected task workspace or identity";

std::string renewal_entry(const Connection& c) { return c.credential_ref + "-renewal"; }

bool has_tasks(const Json& areas) {
  if (!areas.is_array()) return false;
  for (const auto& a : areas)
    if (a.is_string() && a.get_ref<const std::string&>() == "tasks") return true;
  return false;
}

bool text_equals(const Json& v, const std::string& s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// The renewal record of this connection, or null (missing, unreadable, not
// JSON, or for another identity).
Json read_record(const Connection& c) {
  auto text = secret_if_present(renewal_entry(c));
  if (!text || !*text) return nullptr;
  auto record = json::parse(**text);
  if (!record || !record->is_object()) return nullptr;
  if (!text_equals(member(*record, "identity"), renewal_identity(c))) return nullptr;
  return std::move(*record);
}

Status save_record(const Connection& c, const Json& record) { return save_secret(renewal_entry(c), json::dump(record)); }

Json finished(const Connection& c, const Json& refresh) {
  return Json{{"identity", renewal_identity(c)}, {"ready", true}, {"refreshToken", refresh}};
}

Result<Json> renew(const Connection& c, Json record) {
  if (!member(record, "pendingSession").is_string()) {
    auto session = random();
    if (!session) return fail(std::move(session.error()));
    auto refresh = random();
    if (!refresh) return fail(std::move(refresh.error()));
    record["pendingSession"] = *session;
    record["pendingRefresh"] = *refresh;
    if (auto saved = save_record(c, record); !saved) return fail(std::move(saved.error()));
  }
  Json body = {{"nextRefreshToken", member(record, "pendingRefresh")},
               {"refreshToken", member(record, "refreshToken")},
               {"sessionToken", member(record, "pendingSession")}};
  auto answer = http(c.endpoint, "/v1/workspaces/" + c.workspace_id + "/session/renew", "POST", std::nullopt, body);
  if (!answer) return fail(std::move(answer.error()));
  if (!text_equals(member(*answer, "workspaceId"), c.workspace_id) || !text_equals(member(*answer, "userId"), c.user_id) ||
      !text_equals(member(*answer, "deviceId"), c.device_id))
    return fail("Renewal returned a different workspace or device");
  const Json& pending = member(record, "pendingSession");
  if (!pending.is_string()) return fail("Renewal session missing");
  const std::string session = pending.get<std::string>();
  auto document = capabilities(c, session);
  if (!document) return fail(std::move(document.error()));
  if (auto stored = save_secret(c.credential_ref, session); !stored) return fail(std::move(stored.error()));
  if (auto saved = save_record(c, finished(c, member(record, "pendingRefresh"))); !saved)
    return fail(std::move(saved.error()));
  return document;
}

Result<Json> register_device(const Connection& c, Json document) {
  Json record = read_record(c);
  auto token = random();
  if (!token) return fail(std::move(token.error()));
  if (record.is_null()) record = Json{{"identity", renewal_identity(c)}, {"refreshToken", *token}};
  auto session = secret(c.credential_ref);
  if (!session) return fail(std::move(session.error()));
  if (text_equals(member(record, "pendingSession"), *session)) {
    // Phase 2 stored the session but not the finished record.
    if (auto saved = save_record(c, finished(c, member(record, "pendingRefresh"))); !saved)
      return fail(std::move(saved.error()));
    return document;
  }
  if (member(record, "ready") == true) return document;
  if (auto saved = save_record(c, record); !saved) return fail(std::move(saved.error()));
  auto bearer = secret(c.credential_ref);
  if (!bearer) return fail(std::move(bearer.error()));
  auto registered = http(c.endpoint, "/v1/workspaces/" + c.workspace_id + "/session", "POST", *bearer,
                         Json{{"refreshToken", member(record, "refreshToken")}});
  if (!registered) return fail(std::move(registered.error()));
  record["ready"] = true;
  if (auto saved = save_record(c, record); !saved) return fail(std::move(saved.error()));
  return document;
}

}  // namespace

std::string renewal_identity(const Connection& c) {
  return c.endpoint + "|" + c.workspace_id + "|" + c.user_id + "|" + c.device_id;
}

Result<Json> capabilities(const Connection& connection, const std::string& session_token) {
  auto scope = connection_account_scope(connection);
  if (!scope) return fail(std::move(scope.error()));
  if (connection.customer_binding) {
    if (!connection.customer_binding->is_object())
      return fail("Customer server or account binding changed; verify a new invitation");
    Json subject = *connection.customer_binding;
    subject["endpoint"] = connection.endpoint;
    subject["workspaceId"] = connection.workspace_id;
    if (auto proof = customer_host_proof(subject); !proof) return fail(std::move(proof.error()));
  }
  auto document =
      http(connection.endpoint, "/v1/workspaces/" + connection.workspace_id + "/capabilities", "GET", session_token);
  if (!document) return fail(std::move(document.error()));
  const Json& d = *document;
  if (!is_integer(member(d, "version"), 1) || !text_equals(member(d, "workspaceId"), connection.workspace_id) ||
      !text_equals(member(d, "userId"), connection.user_id) || member(d, "enrollment") != true ||
      !has_tasks(member(d, "areas")))
    return fail(std::string(kUnsupportedHost));
  const Json& binding = member(d, "customerBinding");
  if (!connection.customer_binding) {
    if (!binding.is_null()) return fail("This saved connection requires verified customer account metadata");
  } else if (binding != *connection.customer_binding) {
    return fail("Customer server or account binding changed; verify a new invitation");
  }
  return document;
}

Result<Json> connected_capabilities(const Connection& connection) {
  auto scope = connection_account_scope(connection);
  if (!scope) return fail(std::move(scope.error()));

  Json fast = read_record(connection);
  if (member(fast, "ready") == true && !fast.contains("pendingSession")) {
    auto session = secret(connection.credential_ref);
    if (!session) return fail(std::move(session.error()));
    auto document = capabilities(connection, *session);
    if (document || !document.error().starts_with("401:")) return document;
  }

  auto guard = renewal_mutex().lock();
  if (!guard) return fail(std::move(guard.error()));
  auto session = secret(connection.credential_ref);
  if (!session) return fail(std::move(session.error()));
  Json record = read_record(connection);
  auto document = capabilities(connection, *session);
  if (!document) {
    if (document.error().starts_with("401:") && !record.is_null()) return renew(connection, std::move(record));
    return document;
  }
  if (member(*document, "deviceRenewal") != true) return document;
  return register_device(connection, std::move(*document));
}

OrderedJson state(const Connection& connection) {
  auto document = connected_capabilities(connection);
  OrderedJson out = OrderedJson::object();
  if (document) {
    out["capabilities"] = OrderedJson(*document);
    out["connection"] = connection_value(connection);
    out["status"] = "connected";
    return out;
  }
  const std::string& error = document.error();
  out["connection"] = connection_value(connection);
  out["error"] = error;
  out["status"] = (error.starts_with("401:") || error.starts_with("403:")) ? "access-denied" : "offline";
  return out;
}

}  // namespace korv::workspace_pilot
