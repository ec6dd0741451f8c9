#pragma once
// The frontend's direct roads to the Node program.
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::node {

// Any method by name; the raw standard output, unparsed and untrimmed.
Result<std::string> invoke_api(std::vector<std::string> args);
// "startup-batch" one-shot, unwrapped data-first.
Result<Json> startup_init(std::string project_id, std::string topic_id, AppHandle& app);

}  // namespace korv::node
