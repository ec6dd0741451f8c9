#pragma once
// The Auto Ops helpers every Auto Ops command goes through, and the three
// commands that drive the cycle from the page. Auto Ops keeps its objectives,
// work items, settings and planner in the Node program; the native side types
// none of it and answers the reply's `data` as it came.
//
//   continuous_ops::node({"continuous-ops-work-approve", id});   // positional
//   continuous_ops::call_json("continuous-ops-work-create", input);  // one JSON value
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::continuous_ops {

// `data` (null when absent) when `success` is the boolean true; else the
// `error` text, else "Unknown Auto Ops error". Not JSON: "Failed to parse
// Auto Ops response: {}".
Result<Json> parse_data(std::string reply);

// The arguments as they are, however long (only what cannot travel inline
// goes through a file: node/node_args.hpp).
Result<Json> node(std::vector<std::string> args);

// The value as compact JSON text, spilled to a private file past 2000 bytes.
Result<Json> call_json(std::string method, const Json& request);

Result<Json> continuous_ops_run_now(AppHandle& app);
Result<Json> continuous_ops_supervisor_tick();
Result<Json> continuous_ops_snapshot(std::optional<std::string> business_id);

}  // namespace korv::continuous_ops
