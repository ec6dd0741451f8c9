#include "chat/conversations.hpp"

#include <exception>

#include "chat/bridge_notices.hpp"
#include "chat/chat_records.hpp"
#include "core/utf8_text.hpp"
#include "node/node_api.hpp"

namespace korv::chat {

Result<std::vector<node::Project>> list_projects() { return node::call_data<std::vector<node::Project>>({"list-projects"}); }

Result<node::Project> create_project(const std::string& name) {
  return node::call_data<node::Project>({"create-project", name});
}

Result<std::vector<node::Topic>> list_topics(const std::string& project_id) {
  return node::call_data<std::vector<node::Topic>>({"list-topics", project_id});
}

Result<node::Topic> create_topic(const std::string& project_id, const std::string& name) {
  return node::call_data<node::Topic>({"create-topic", project_id, name});
}

Status delete_topic(const std::string& project_id, const std::string& topic_id) {
  return node::call_ok({"delete-topic", project_id, topic_id});
}

Result<std::vector<node::Topic>> ensure_default_topics(const std::string& project_id, const std::string& defaults_json) {
  try {
    return node::call_data<std::vector<node::Topic>>({"ensure-default-topics", project_id, defaults_json});
  } catch (const std::exception& e) {
    return fail("Topic initialization failed: {}", e.what());
  }
}

Result<std::string> send_message(const std::string& project_id, const std::string& topic_id,
                                 const std::string& message) {
  auto reply = node::call_data<ChatResponse>({"send-message", project_id, topic_id, message});
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->response);
}

Status append_chat_message(const std::string& project_id, const std::string& topic_id, const std::string& role,
                           const std::string& content) {
  auto out = node::run_node_api({"chat-append", project_id, topic_id, role, content});
  if (!out) return fail(std::move(out.error()));
  // A message the Node program did not store is not reported as stored, and
  // the bridge is not told of a change that did not happen. The method may
  // also print nothing at all: a call that ended without error stored it.
  if (!utf8::is_blank(*out)) {
    if (auto stored = node::unwrap_ok(*out); !stored) return stored;
  }
  notify_bridge_history_updated(project_id, topic_id);
  return {};
}

Result<std::vector<Json>> get_history(const std::string& project_id, const std::string& topic_id) {
  auto session = node::call_data<Session>({"get-history", project_id, topic_id});
  if (!session) return fail(std::move(session.error()));
  std::vector<Json> entries;
  if (session->agent_messages && !session->agent_messages->empty()) {
    auto& all = *session->agent_messages;
    const std::size_t first = all.size() > kHistoryLimit ? all.size() - kHistoryLimit : 0;
    entries.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                   std::make_move_iterator(all.end()));
    return entries;
  }
  entries.reserve(session->messages.size());
  for (auto& m : session->messages) entries.push_back(Json{{"content", std::move(m.content)}, {"role", std::move(m.role)}});
  return entries;
}

}  // namespace korv::chat
