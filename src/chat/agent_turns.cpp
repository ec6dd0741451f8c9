#include "chat/agent_turns.hpp"

#include <exception>

#include "chat/bridge_notices.hpp"
#include "files/caller_item.hpp"
#include "node/node_api.hpp"

namespace korv::chat {

Result<AgentResponse> send_agent_message_impl(const std::string& project_id, const std::string& topic_id,
                                              const std::string& message,
                                              const std::optional<std::string>& working_directory,
                                              const std::optional<std::string>& model_override,
                                              const std::optional<std::string>& provider_override) {
  // The agent works in the folder the caller names, given as its text:
  // another user's link in a shared folder on the way is refused first.
  if (auto judged = file_browser::judge_folder_for_child(working_directory.value_or("")); !judged)
    return fail(std::move(judged.error()));
  // A long message goes through a spill file, gone as soon as the child has ended.
  auto out = node::run_node_api({"send-agent-message", project_id, topic_id, message, working_directory.value_or(""),
                                 model_override.value_or(""), provider_override.value_or("")},
                                {{3, node::Road::Long}});
  if (!out) return fail(std::move(out.error()));
  auto response = node::unwrap_data<AgentResponse>(*out);
  if (!response) return response;
  notify_bridge_after_turn(response->needs_confirmation, project_id, topic_id);
  return response;
}

Result<AgentResponse> send_agent_message(const std::string& project_id, const std::string& topic_id,
                                         const std::string& message,
                                         const std::optional<std::string>& working_directory) {
  try {
    return send_agent_message_impl(project_id, topic_id, message, working_directory, std::nullopt, std::nullopt);
  } catch (const std::exception& e) {
    return fail("Agent message worker failed: {}", e.what());
  }
}

Result<AgentResponse> news_scan_agent_message(const std::string& project_id, const std::string& topic_id,
                                              const std::string& message,
                                              const std::optional<std::string>& working_directory,
                                              const std::optional<std::string>& model_override,
                                              const std::optional<std::string>& provider_override) {
  try {
    return send_agent_message_impl(project_id, topic_id, message, working_directory, model_override,
                                   provider_override);
  } catch (const std::exception& e) {
    return fail("News scan worker failed: {}", e.what());
  }
}

}  // namespace korv::chat
