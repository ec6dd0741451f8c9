#pragma once
// The agent roster, kept by the Node program: list, create, update, delete,
// and handing a whole agents payload to one business.
#include <cstdint>
#include <string>
#include <vector>

#include "agents/agent_records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::agents {

Result<std::vector<AgentRecord>> agent_list();
Result<AgentRecord> agent_create(const CreateAgentRequest& request);
Result<AgentRecord> agent_update(const UpdateAgentRequest& request);
Status agent_delete(const std::string& id);
// The payload travels in a private temporary file named by the marker; the
// answer is the reply's `data.count`, 0 whenever that is not a count.
Result<std::uint64_t> agents_write_local(const std::string& business_id, const Json& agents);

}  // namespace korv::agents
