#include "node/passthrough_commands.hpp"

#include <exception>

#include "core/caller_path.hpp"
#include "node/node_api.hpp"

namespace korv::node {

Result<std::string> invoke_api(std::vector<std::string> args) {
  // The method name is the one text that always travels on Node's command
  // line (the others go through a file where they must).
  if (!args.empty() && !paths::usable(args.front())) return fail("Failed to execute node: args[0] holds a NUL byte");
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
