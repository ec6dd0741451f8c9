#pragma once
// The owner's Auto Ops commands: each forwards exactly one Node method and
// answers the reply's `data`. They validate nothing and keep nothing; the
// scheduler's next pass sees their effect in the snapshot.
//
// Each factory makes the body of one command for its Node method:
//   item_with_reason:  {"id", "reason"} -> {"id": id, "reason": text or null}
//   item_with_text:    {"id", <key>}    -> {"id": id, <key>: text}
//   value_as_request:  one JSON argument, sent as its compact text
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::continuous_ops {

std::function<Result<Json>(std::string id, std::optional<std::string> reason)> item_with_reason(std::string method);
std::function<Result<Json>(std::string id, std::string text)> item_with_text(std::string method, std::string key);
std::function<Result<Json>(Json value)> value_as_request(std::string method);

Result<Json> continuous_ops_approve_work_item(std::string id);
Result<Json> continuous_ops_update_objective(std::string id, Json patch);

}  // namespace korv::continuous_ops
