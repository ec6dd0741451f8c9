/*
 * Turns each settings operation into one Node command with plain text arguments; documents travel
 * as dumped JSON. The key-value calls first check who may use the key and turn exceptions into
 * failed results, while the targets calls go straight to Node.
 */
#include "data/settings.hpp"

#include <exception>

#include "credentials/customer_account_boundary.hpp"
#include "node/node_api.hpp"

namespace korv::data::settings {
namespace {

namespace boundary = credentials::customer_account_boundary;

// A key without the prefix passes unchecked. For "kv_gamification:42" the account checked is "42".
Status check_account_key(std::string_view key) {
  if (!key.starts_with(kAccountKeyPrefix)) return {};
  return boundary::assert_account(key.substr(kAccountKeyPrefix.size()));
}

// A body that throws still answers once, with the job's own text.
template <class F>
auto guarded(std::string_view what, F&& body) -> decltype(body()) {
  // The result type is the body's own, so the same wrapper serves Result and Status. It covers the
  // account check as well as the Node call.
  try {
    return body();
  } catch (const std::exception& e) {
    return fail("{}: {}", what, e.what());
  } catch (...) {
    return fail("{}: unknown failure", what);
  }
}

}  // namespace

Result<Json> node(std::vector<std::string> args) { return node::call_json(std::move(args), node::kParseError); }

Status node_ok(std::vector<std::string> args) {
  auto data = node(std::move(args));
  if (!data) return fail(std::move(data.error()));
  return {};
}

Result<std::string> kv_get(const std::string& key) {
  return guarded("Settings read failed", [&]() -> Result<std::string> {
    // Checked before the call, so a refused key never reaches Node.
    if (auto allowed = check_account_key(key); !allowed) return fail(std::move(allowed.error()));
    auto data = node({"settings-kv-get", key});
    if (!data) return fail(std::move(data.error()));
    if (data->is_string()) return data->get<std::string>();
    // Null or any other non-string data reads as empty, so a caller cannot tell a missing value
    // from a stored empty text.
    return std::string();
  });
}

Status kv_set(const std::string& key, const std::string& value) {
  return guarded("Settings write failed", [&]() -> Status {
    if (auto allowed = check_account_key(key); !allowed) return allowed;
    return node_ok({"settings-kv-set", key, value});
  });
}

// An absent business id is sent as the empty text, so Node sees no difference between the two.
Result<Json> targets_list(const std::optional<std::string>& business_id) {
  return node({"settings-targets-list", business_id.value_or("")});
}

Result<Json> target_upsert(const Json& data, const std::optional<std::string>& business_id) {
  return node({"settings-target-upsert", json::dump(data), business_id.value_or("")});
}

Status target_delete(const std::string& id) { return node_ok({"settings-target-delete", id}); }

Result<Json> migrate_targets(const Json& data) { return node({"settings-migrate-targets", json::dump(data)}); }

}  // namespace korv::data::settings
