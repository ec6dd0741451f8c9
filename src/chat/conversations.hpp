#pragma once
// Projects, topics and plain messages: thin forwarders to the Node program,
// which keeps all of them.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "node/project_records.hpp"

namespace korv::chat {

// At most this many entries of `agentMessages` come back from get_history.
inline constexpr std::size_t kHistoryLimit = 200;

Result<std::vector<node::Project>> list_projects();
Result<node::Project> create_project(const std::string& name);
Result<std::vector<node::Topic>> list_topics(const std::string& project_id);
Result<node::Topic> create_topic(const std::string& project_id, const std::string& name);
Status delete_topic(const std::string& project_id, const std::string& topic_id);
Result<std::vector<node::Topic>> ensure_default_topics(const std::string& project_id, const std::string& defaults_json);
// The reply text of a plain (non-agent) turn. A long message travels
// through a temporary file.
Result<std::string> send_message(const std::string& project_id, const std::string& topic_id,
                                 const std::string& message);
// Stores one message; tells the bridge only once the Node program said yes.
Status append_chat_message(const std::string& project_id, const std::string& topic_id, const std::string& role,
                           const std::string& content);
// The last 200 agent messages when there are any, else the plain messages.
Result<std::vector<Json>> get_history(const std::string& project_id, const std::string& topic_id);

}  // namespace korv::chat
