#include "dispatch/command_table.hpp"
#include "agents/dispatch.hpp"
#include "agents/history.hpp"
#include "agents/reference_files.hpp"
#include "agents/roster.hpp"
#include "core/json_from_value.hpp"
#include "node/node_touches.hpp"

namespace korv::agents {

void register_commands(CommandTable& t) {
  // Agents, their histories and reference files are kept by the Node
  // program; a child reads its environment only to start.
  {
    auto kept = node::kept_by_node(t, Store::Agents, Store::Agents);
    // The folder is shown by the desktop's file manager.
    t.async("reference_files_open_folder", {}, &reference_files_open_folder).changes({});
    t.async("reference_files_folder", {}, &reference_files_folder).changes({});
    t.async("reference_files_delete", {"filename"}, &reference_files_delete);
    t.async("reference_files_write", {"filename", "content"}, &reference_files_write);
    t.async("reference_files_read", {"filename"}, &reference_files_read).changes({});
    t.async("reference_files_list", {}, &reference_files_list).changes({});
    t.async("agent_clear_history", {"agentId"}, &agent_clear_history);
    t.async("agent_history", {"agentId"}, &agent_history).changes({});
    // A business's own agents ("agents.json" in its folder).
    t.async("agents_write_local", {"businessId", "agents"}, &agents_write_local)
        .changes(Store::Agents | Store::BusinessFiles);
    t.async("agent_delete", {"id"}, &agent_delete);
    // The request is read from the parsed payload: a repeated key keeps its last value.
    t.async("agent_update", {"request"}, [](json::FromValue<UpdateAgentRequest> r) { return agent_update(r.value); });
    t.async("agent_create", {"request"}, [](json::FromValue<CreateAgentRequest> r) { return agent_create(r.value); });
    t.async("agent_list", {}, &agent_list).changes({});
  }
  // A dispatched agent does its task with every tool it has: it may read
  // anything and change anything but what only our own bodies write.
  for (auto command : {
           t.async("agent_dispatch_structured_with_images", {"agentId", "task", "imagePaths"},
                   &agent_dispatch_structured_with_images),
           t.async("agent_dispatch_structured", {"agentId", "task"}, &agent_dispatch_structured),
           t.async("agent_dispatch", {"agentId", "task"}, &agent_dispatch),
       })
    node::open_ended(command).long_work();
}

}  // namespace korv::agents
