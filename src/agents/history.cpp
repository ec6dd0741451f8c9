#include "agents/history.hpp"

#include "agents/agent_reply.hpp"
#include "agents/file_names.hpp"
#include "core/caller_path.hpp"
#include "node/node_api.hpp"

namespace korv::agents {

Result<std::vector<DispatchHistoryEntry>> agent_history(const std::string& agent_id) {
  if (!paths::usable(agent_id)) return fail(std::string(kInvalidAgentId));
  auto data = reply_data(node::run_node_api({"agent-history", agent_id}));
  if (!data) return fail(std::move(data.error()));
  return read_data<std::vector<DispatchHistoryEntry>>(*data, "Failed to deserialize history");
}

Status agent_clear_history(const std::string& agent_id) {
  if (!paths::usable(agent_id)) return fail(std::string(kInvalidAgentId));
  auto data = reply_data(node::run_node_api({"agent-clear-history", agent_id}));
  if (!data) return fail(std::move(data.error()));
  return {};
}

}  // namespace korv::agents
