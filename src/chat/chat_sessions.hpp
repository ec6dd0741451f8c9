#pragma once
// The session files the Node program keeps under `.korv/projects`
// (projects/<project>/topics/<topic>/sessions/<session>.json), listed, read
// and cleared here without the Node program. Nothing here writes a session.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::chat {

// Every stored session of every project and topic, newest first: objects
// with messageCount, modifiedTs, projectId, projectName, sessionId, topicId
// and topicName. Sessions without messages are left out, and so are the
// projects "cron-pulse" and "news-scanner".
Result<Json> list_sessions();
// One session file as the JSON value it holds.
Result<Json> read_session(const std::string& project_id, const std::string& topic_id, const std::string& session_id);
// Deletes every file in the topic's `sessions` folder.
Result<std::string> clear_chat_history(const std::string& project_id, const std::string& topic_id);

// Whether an id names exactly one folder entry: not empty, not "." or "..",
// no slash, no backslash and no NUL.
bool is_single_name(std::string_view id);

}  // namespace korv::chat
