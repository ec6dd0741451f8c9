#include "tasks/home_health.hpp"

#include <algorithm>
#include <string>

#include "node/api_response.hpp"
#include "node/node_api.hpp"

namespace korv::tasks {

std::uint32_t effective_health_limit(std::optional<std::uint32_t> limit) {
  return std::clamp<std::uint32_t>(limit.value_or(14), 1, 365);
}

Result<Json> home_health_list(std::optional<std::uint32_t> limit) {
  auto reply = node::run_node_api({"home-health-list", std::to_string(effective_health_limit(limit))});
  if (!reply) return fail(std::move(reply.error()));
  return node::unwrap_json(*reply, node::kParseError);
}

}  // namespace korv::tasks
