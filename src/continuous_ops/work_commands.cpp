#include "continuous_ops/work_commands.hpp"

#include "continuous_ops/auto_ops_calls.hpp"

namespace korv::continuous_ops {

std::function<Result<Json>(std::string, std::optional<std::string>)> item_with_reason(std::string method) {
  return [method = std::move(method)](std::string id, std::optional<std::string> reason) {
    return call_json(method, Json{{"id", std::move(id)}, {"reason", reason ? Json(std::move(*reason)) : Json()}});
  };
}

std::function<Result<Json>(std::string, std::string)> item_with_text(std::string method, std::string key) {
  return [method = std::move(method), key = std::move(key)](std::string id, std::string text) {
    return call_json(method, Json{{"id", std::move(id)}, {key, std::move(text)}});
  };
}

std::function<Result<Json>(Json)> value_as_request(std::string method) {
  return [method = std::move(method)](Json value) { return call_json(method, value); };
}

Result<Json> continuous_ops_approve_work_item(std::string id) {
  return node({"continuous-ops-work-approve", std::move(id)});
}

Result<Json> continuous_ops_update_objective(std::string id, Json patch) {
  std::string text;
  try {
    text = json::dump(patch);
  } catch (const std::exception& e) {
    return fail("Failed to serialize objective update: {}", e.what());
  }
  return node({"continuous-ops-objective-update", std::move(id), std::move(text)});
}

}  // namespace korv::continuous_ops
