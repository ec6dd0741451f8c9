#pragma once
// Agent turns without streamed progress: the Node program runs the whole
// turn as an ordinary one-shot child, and the answer comes when it ends.
// stop_agent and interrupt_agent do not reach these children.
#include <optional>
#include <string>

#include "chat/chat_records.hpp"
#include "core/result.hpp"

namespace korv::chat {

// Blocks the calling thread until the child has ended.
Result<AgentResponse> send_agent_message_impl(const std::string& project_id, const std::string& topic_id,
                                              const std::string& message,
                                              const std::optional<std::string>& working_directory,
                                              const std::optional<std::string>& model_override,
                                              const std::optional<std::string>& provider_override);

Result<AgentResponse> send_agent_message(const std::string& project_id, const std::string& topic_id,
                                         const std::string& message,
                                         const std::optional<std::string>& working_directory);

Result<AgentResponse> news_scan_agent_message(const std::string& project_id, const std::string& topic_id,
                                              const std::string& message,
                                              const std::optional<std::string>& working_directory,
                                              const std::optional<std::string>& model_override,
                                              const std::optional<std::string>& provider_override);

}  // namespace korv::chat
