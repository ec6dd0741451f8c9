#include "node/passthrough_commands.hpp"

#include <exception>

#include "node/node_api.hpp"

namespace korv::node {

Result<std::string> invoke_api(std::vector<std::string> args) {
  try {
    return run_node_api(std::move(args));
  } catch (const std::exception& e) {
    return fail("Node API worker failed: {}", e.what());
  }
}

Result<Json> startup_init(std::string project_id, std::string topic_id, AppHandle&) {
  auto out = run_node_api({"startup-batch", std::move(project_id), std::move(topic_id)});
  if (!out) return fail(std::move(out.error()));
  return unwrap_data<Json>(*out, "Failed to parse startup-batch response");
}

}  // namespace korv::node
