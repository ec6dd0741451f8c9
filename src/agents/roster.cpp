#include "agents/roster.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "agents/agent_reply.hpp"
#include "agents/file_names.hpp"
#include "core/caller_path.hpp"
#include "agents/staging.hpp"
#include "node/spill.hpp"
#include "core/files.hpp"
#include "node/node_api.hpp"

namespace korv::agents {
namespace {

constexpr std::string_view kAgentsContext = "Failed to deserialize agents";
constexpr std::string_view kAgentContext = "Failed to deserialize agent";

// Absent and empty travel alike: the Node program gets the empty text.
std::string text_arg(const std::optional<std::string>& value) { return value.value_or(""); }
std::string list_arg(const std::optional<TextList>& value) { return value ? json::write(*value) : ""; }
std::string json_arg(const std::optional<Json>& value) { return value ? json::dump(*value) : ""; }

std::uint64_t epoch_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

std::vector<std::string> create_args(const CreateAgentRequest& r, const std::string& avatar_arg) {
  return {"agent-create",
          r.name,
          r.model,
          r.persona,
          list_arg(r.allowed_tools),
          text_arg(r.role),
          text_arg(r.provider),
          avatar_arg,
          text_arg(r.gender),
          text_arg(r.voice),
          text_arg(r.title),
          r.preset.value_or(false) ? "true" : ""};
}

// Not the order of a create: the provider comes before the persona, the name after the title.
std::vector<std::string> update_args(const UpdateAgentRequest& r, const std::string& avatar_arg) {
  return {"agent-update",
          r.id,
          text_arg(r.model),
          text_arg(r.provider),
          text_arg(r.persona),
          list_arg(r.allowed_tools),
          avatar_arg,
          text_arg(r.gender),
          text_arg(r.voice),
          text_arg(r.title),
          text_arg(r.name),
          list_arg(r.reference_files),
          json_arg(r.heygen_avatar_variants)};
}

// Stages the avatar, runs the method and reads one agent from the reply.
// `avatar_index`: where the avatar stands in the built list.
template <class Request>
Result<AgentRecord> write_agent(const Request& request, std::string_view label,
                                std::vector<std::string> (*build)(const Request&, const std::string&),
                                std::size_t avatar_index) {
  StagedArg avatar(request.avatar_url.value_or(""), label);
  auto out = node::run_node_api(build(request, avatar.arg()), avatar.roads(avatar_index));
  avatar.remove();
  auto data = reply_data(out);
  if (!data) return fail(std::move(data.error()));
  return read_data<AgentRecord>(*data, kAgentContext);
}

}  // namespace

Result<std::vector<AgentRecord>> agent_list() {
  Result<std::string> out;
  try {
    out = node::run_node_api({"agent-list"});
  } catch (const std::exception& e) {
    return fail("Agent read failed: {}", e.what());
  }
  auto data = reply_data(out);
  if (!data) return fail(std::move(data.error()));
  return read_data<std::vector<AgentRecord>>(*data, kAgentsContext);
}

Result<AgentRecord> agent_create(const CreateAgentRequest& request) {
  return write_agent(request, "avatar_create", &create_args, 7);
}

Result<AgentRecord> agent_update(const UpdateAgentRequest& request) {
  if (!paths::usable(request.id)) return fail(std::string(kInvalidAgentId));
  return write_agent(request, "avatar_update", &update_args, 6);
}

Status agent_delete(const std::string& id) {
  if (!paths::usable(id)) return fail(std::string(kInvalidAgentId));
  auto data = reply_data(node::run_node_api({"agent-delete", id}));
  if (!data) return fail(std::move(data.error()));
  return {};
}

Result<std::uint64_t> agents_write_local(const std::string& business_id, const Json& agents) {
  // Two calls in the same millisecond must not share (or delete) one file,
  // and the payload is the user's: a new private file each time.
  auto mirror = files::write_private_temp(fmt::format("kv_agents_mirror_{}_", epoch_millis()), ".tmp",
                                          json::dump(agents));
  if (!mirror) return fail("Failed to stash payload: {}", mirror.error());
  auto out = node::run_node_api({"agents-write-local", business_id, std::string(SPILL_MARKER) + mirror->string()},
                                {{2, node::Road::Reference}});
  ::unlink(mirror->c_str());
  auto data = reply_data(out);
  if (!data) return fail(std::move(data.error()));
  if (!data->is_object()) return 0;
  auto count = data->find("count");
  if (count == data->end()) return 0;
  if (count->is_number_unsigned()) return count->get<std::uint64_t>();
  if (count->is_number_integer() && count->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(count->get<std::int64_t>());
  return 0;
}

}  // namespace korv::agents
