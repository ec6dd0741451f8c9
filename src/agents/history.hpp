#pragma once
// Each agent's dispatch history, kept by the Node program.
#include <string>
#include <vector>

#include "agents/agent_records.hpp"
#include "core/result.hpp"

namespace korv::agents {

// In the order the Node program lists them.
Result<std::vector<DispatchHistoryEntry>> agent_history(const std::string& agent_id);
Status agent_clear_history(const std::string& agent_id);

}  // namespace korv::agents
